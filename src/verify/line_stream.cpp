// Reading a chain file as a stream of lines, up to the size it had when it was opened: bytes
// appended while the verifier runs are left for the next run.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "json/value.h"
#include "verify/internal.h"

namespace telmir::verify::detail {

LineStream::LineStream(std::string path, platform::UniqueFd fd, std::uint64_t size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

Result<LineStream> LineStream::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("failed to open {}: {}", path, platform::os_error_text(errno)));
  }
  platform::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(fmt::format("failed to read {}: {}", path, platform::os_error_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(fmt::format("failed to read {}: {}", path, platform::os_error_text(EISDIR)));
  }
  return LineStream(path, std::move(owned), static_cast<std::uint64_t>(st.st_size));
}

Result<void> LineStream::next_batch(std::vector<RawLine>& lines) {
  lines.clear();
  // The unfinished line of the last batch moves to the front; its views are no longer used.
  if (carried_ > 0 && carried_start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + carried_start_, carried_);
  }
  carried_start_ = 0;
  while (lines.empty()) {
    if (read_to_ >= size_ && carried_ == 0 && !skipping_) return {};
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBatchBytes, size_ - read_to_));
    buffer_.resize(carried_ + want + json::kPadding);
    std::size_t got = 0;
    if (want > 0) {
      auto n = platform::read_at(fd_.get(), buffer_.data() + carried_, want, read_to_);
      if (!n) return fail(fmt::format("failed to read {}: {}", path_, n.error()));
      got = *n;
      // A file cut shorter while it is read ends where the bytes end.
      if (got < want) size_ = read_to_ + got;
    }
    std::memset(buffer_.data() + carried_ + got, 0, json::kPadding);
    const std::uint64_t base = read_to_ - carried_;  // file offset of buffer_[0]
    read_to_ += got;
    const bool at_end = read_to_ >= size_;
    const char* data = buffer_.data();
    const std::size_t total = carried_ + got;
    std::size_t start = 0;

    if (skipping_) {
      const void* nl = std::memchr(data, '\n', total);
      if (nl == nullptr) {
        skip_length_ += total;
        carried_ = 0;
        if (at_end) {
          lines.push_back(RawLine{{}, skip_offset_, ++line_number_, skip_length_, false, true});
          skipping_ = false;
        }
        continue;
      }
      std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      lines.push_back(RawLine{{}, skip_offset_, ++line_number_, skip_length_ + pos, true, true});
      skipping_ = false;
      start = pos + 1;
    }
    while (start < total) {
      const void* nl = std::memchr(data + start, '\n', total - start);
      if (nl == nullptr) break;
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      lines.push_back(RawLine{
          {data + start, end - start}, base + start, ++line_number_, end - start, true, false});
      start = end + 1;
    }
    const std::size_t rest = total - start;
    carried_ = 0;
    if (rest == 0) continue;
    if (at_end) {
      lines.push_back(
          RawLine{{data + start, rest}, base + start, ++line_number_, rest, false, false});
    } else if (rest > kMaxHeldLine) {
      skipping_ = true;
      skip_offset_ = base + start;
      skip_length_ = rest;
    } else if (lines.empty()) {
      // Nothing whole yet: keep the part at the front and read on behind it.
      std::memmove(buffer_.data(), data + start, rest);
      carried_ = rest;
    } else {
      carried_start_ = start;
      carried_ = rest;
    }
  }
  return {};
}

}  // namespace telmir::verify::detail
