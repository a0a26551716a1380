#include "status/qa_records.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/fs.h"
#include "platform/rfc3339.h"

namespace telmir::status {
namespace {

// Bytes read at a time; a line is never longer than a few kilobytes.
constexpr std::uint64_t kChunk = 1 << 20;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

// Parses one line (without its line feed; one carriage return dropped) and hands it on.
template <class Visit>
auto visit_line(std::string_view line, std::uint64_t offset, Visit&& visit) {
  QaLine out{offset, offset + line.size() + 1, nullptr};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  json::Record parsed;
  if (auto r = json::parse(line); r) {
    parsed = std::move(*r);
    out.record = &parsed->root();
  }
  return visit(out);
}

Result<platform::UniqueFd> open_for_reading(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(platform::os_error_text(errno));
  return fd;
}

}  // namespace

std::string_view event_type(const json::Value& record) {
  return record.string_member("event_type").value_or("");
}

std::optional<std::uint64_t> sequence_of(const json::Value& record) {
  const json::Value* v = record.find("sequence");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::string_view text = v->number_text();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> timestamp_ms(const json::Value& record) {
  auto text = record.string_member("timestamp_utc");
  if (!text) return std::nullopt;
  auto t = platform::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return t->epoch_seconds * 1000 + t->nanoseconds / 1'000'000;
}

Result<std::uint64_t> read_forward(const std::string& path, std::uint64_t offset,
                                   const std::function<void(const QaLine&)>& visit) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  std::string carry;  // the start of a line that continues in the next chunk
  std::vector<char> buffer(kChunk);
  std::uint64_t at = offset;  // file offset of carry's first byte
  for (;;) {
    auto got = platform::read_at(fd->get(), buffer.data(), buffer.size(), at + carry.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    carry.append(buffer.data(), *got);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = carry.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(carry.data() + start, nl - start);
      if (!is_blank(line)) visit_line(line, at + start, [&](const QaLine& l) { visit(l); });
      start = nl + 1;
    }
    carry.erase(0, start);
    at += start;
  }
  return at;
}

Result<void> read_backward(const std::string& path,
                           const std::function<bool(const QaLine&)>& visit) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  auto st = platform::file_status(path);
  if (!st) return fail(st.error());
  // Only whole lines: the end is just past the last line feed.
  std::uint64_t end = st->size;
  std::string tail;  // bytes from `pos` to `end`, read so far
  std::uint64_t pos = end;
  bool trimmed_partial = false;
  while (true) {
    std::uint64_t step = std::min<std::uint64_t>(kChunk, pos);
    if (step > 0) {
      std::string chunk(step, '\0');
      auto got = platform::read_at(fd->get(), chunk.data(), step, pos - step);
      if (!got) return fail(got.error());
      chunk.resize(*got);
      pos -= step;
      tail.insert(0, chunk);
    }
    if (!trimmed_partial) {
      std::size_t last_nl = tail.rfind('\n');
      if (last_nl == std::string::npos && pos > 0) continue;
      std::size_t keep = last_nl == std::string::npos ? 0 : last_nl + 1;
      end = pos + keep;
      tail.resize(keep);
      trimmed_partial = true;
    }
    // Hand out every line that starts within what was read (all of them once at the start).
    while (!tail.empty()) {
      std::size_t prev_nl =
          tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
      if (prev_nl == std::string::npos && pos > 0) break;  // its start is further back
      std::size_t start = prev_nl == std::string::npos ? 0 : prev_nl + 1;
      std::string_view line(tail.data() + start, tail.size() - start - 1);
      if (!is_blank(line)) {
        bool more = visit_line(line, pos + start, [&](const QaLine& l) { return visit(l); });
        if (!more) return {};
      }
      tail.resize(start);
    }
    if (pos == 0) return {};
  }
}

}  // namespace telmir::status
