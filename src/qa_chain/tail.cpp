// Tail recovery: the chain's last non-blank line, read once in blocks, gives the writer its
// predecessor hash and next sequence.

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "platform/fs.h"
#include "platform/text.h"
#include "qa_chain/writer.h"

namespace telmir::qa {
namespace {

// Keeps the last non-blank line of a text fed to it in pieces (one carriage return removed).
class LastLine {
 public:
  void feed(std::string_view piece) {
    std::size_t last_lf = piece.rfind('\n');
    if (last_lf == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    std::size_t first_lf = piece.find('\n');
    // Only the newest non-blank line counts: walk the piece's complete lines backwards.
    bool found = false;
    for (std::size_t end = last_lf; end > first_lf;) {
      std::size_t prev = piece.rfind('\n', end - 1);
      if (take(piece.substr(prev + 1, end - prev - 1))) {
        found = true;
        break;
      }
      end = prev;
    }
    if (!found) {
      partial_.append(piece.substr(0, first_lf));
      take(partial_);
    }
    partial_.assign(piece.substr(last_lf + 1));
  }

  // The last line need not end with a line feed; no empty line follows a final one.
  std::optional<std::string> finish() {
    if (!partial_.empty()) take(partial_);
    return std::move(last_);
  }

 private:
  bool take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (platform::is_blank_line(line)) return false;
    last_ = std::string(line);
    return true;
  }

  std::string partial_;
  std::optional<std::string> last_;
};

// The chain's last non-blank line, reading the file once in blocks: every byte must be UTF-8,
// but the file (which only grows) is never held in memory as a whole. Error: the system's text.
Result<std::optional<std::string>> read_last_line(const std::string& path) {
  constexpr std::size_t kBlock = 1 << 20;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(platform::os_error_text(errno));
  std::unique_ptr<char[]> buf(new char[kBlock]);
  std::uint64_t offset = 0;
  // A character split between two blocks is checked whole; lines are joined across blocks.
  platform::Utf8Stream utf8;
  LastLine last;
  while (true) {
    auto n = platform::read_at(fd.get(), buf.get(), kBlock, offset);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    offset += *n;
    std::string_view piece(buf.get(), *n);
    if (!utf8.feed(piece)) return fail(std::string(platform::kStreamNotUtf8));
    last.feed(piece);
  }
  if (!utf8.finish()) return fail(std::string(platform::kStreamNotUtf8));
  return last.finish();
}

// The sequence after the one in the record, when the record has a usable one.
std::uint64_t sequence_after(const json::Value& record) {
  const json::Value* seq = record.find("sequence");
  if (seq == nullptr || !seq->is_number()) return 1;
  std::string_view text = seq->number_text();
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 1;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 1;
  return value + 1;
}

}  // namespace

Result<QaChainWriter> open_qa_chain(const std::string& path, const key::QaKey& key) {
  if (!platform::file_status(path)) return QaChainWriter(path, key, std::nullopt, 1);
  auto line = read_last_line(path);
  if (!line) {
    return fail(fmt::format("failed to read existing QA chain {}: {}", path, line.error()));
  }
  if (!*line) return QaChainWriter(path, key, std::nullopt, 1);
  auto parsed = json::parse(**line);
  if (!parsed) {
    return fail(fmt::format("invalid last QA chain record in {}: {}", path, parsed.error()));
  }
  const json::Value& record = (*parsed)->root();
  std::uint64_t next = record.is_object() ? sequence_after(record) : 1;
  std::optional<std::string> last_hash;
  if (auto h = record.string_member("record_hash")) last_hash = std::string(*h);
  return QaChainWriter(path, key, std::move(last_hash), next);
}

}  // namespace telmir::qa
