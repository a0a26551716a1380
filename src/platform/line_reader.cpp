// JSON Lines read from a file piece by piece.

#include "platform/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::platform {

// piece_bytes is raised to at least one so that fill always asks for a byte: a zero request would
// read zero bytes and look like the end of the file.
JsonLinesReader::JsonLinesReader(int fd, std::uint64_t offset, std::uint64_t first_line,
                                 std::size_t piece_bytes) noexcept
    : fd_(fd),
      piece_bytes_(std::max<std::size_t>(piece_bytes, 1)),
      base_(offset),
      first_line_(first_line),
      after_last_feed_(offset) {}

Result<void> JsonLinesReader::fill() {
  // The unfinished line moves to the front; a line longer than the buffer doubles it.
  if (begin_ > 0) {
    // Example: with capacity 8, begin 5 and end 8, the three unread bytes move to the front, base
    // grows by 5 and end becomes 3, leaving room for 5 more.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // Growth happens only when one unfinished line fills the whole buffer. The padding after the new
  // capacity is zeroed, so every line handed out is followed by readable zeros.
  if (end_ == capacity_) {
    const std::size_t bigger = capacity_ == 0 ? piece_bytes_ : capacity_ * 2;
    try {
      auto grown = std::make_unique_for_overwrite<char[]>(bigger + kBufferPadding);
      if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
      std::memset(grown.get() + bigger, 0, kBufferPadding);
      buffer_ = std::move(grown);
      capacity_ = bigger;
    } catch (const std::bad_alloc&) {
      return fail(out_of_memory_text());
    }
  }
  const std::size_t want = std::min(piece_bytes_, capacity_ - end_);
  Result<std::size_t> got = read_at(fd_, buffer_.get() + end_, want, base_ + end_);
  if (!got) return fail(got.error());
  end_ += *got;
  // Fewer bytes than asked for only at the end of the file.
  if (*got < want) at_end_ = true;
  return {};
}

Result<std::optional<FileLine>> JsonLinesReader::next() {
  for (;;) {
    // The data pointer is taken again on each turn because fill may have moved the buffer.
    const char* data = buffer_.get();
    const void* hit = end_ > begin_ ? std::memchr(data + begin_, '\n', end_ - begin_) : nullptr;
    if (hit != nullptr || (at_end_ && begin_ < end_)) {
      const std::size_t stop =
          hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : end_;
      FileLine line;
      line.text = std::string_view(data + begin_, stop - begin_);
      line.offset = base_ + begin_;
      // The number is taken before feeds_ counts this line's feed: with first_line 1 the first
      // line is number 1. Blank lines are skipped, but their feeds still count, so numbers match
      // the file.
      line.number = first_line_ + feeds_;
      line.terminated = hit != nullptr;
      if (line.terminated) {
        begin_ = stop + 1;
        ++feeds_;
        after_last_feed_ = base_ + begin_;
      } else {
        // An unterminated last line leaves begin at end, so the next call returns nothing.
        begin_ = stop;
      }
      if (line.text.ends_with('\r')) line.text.remove_suffix(1);
      if (!is_blank_line(line.text)) return std::optional<FileLine>(line);
      continue;
    }
    if (at_end_) return std::optional<FileLine>();
    if (Result<void> filled = fill(); !filled) return fail(filled.error());
  }
}

}  // namespace telmir::platform
