#pragma once

// JSON Lines read from a file in bounded pieces: the lines come one at a time, a line that spans
// two pieces is carried over, and no more of the file is held than its longest line (or one
// piece). Lines are split exactly as split_json_lines splits a whole text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace telmir::platform {

// One non-blank line of a JSON Lines file.
struct FileLine {
  // Without the line feed and without one carriage return before it. At least kBufferPadding
  // readable bytes follow it (for parsers that read ahead of the end).
  std::string_view text;
  std::uint64_t offset = 0;  // file offset of its first byte
  std::uint64_t number = 0;  // line number in the file, counted from 1
  bool terminated = false;   // false only for a last line without a line feed
};

class JsonLinesReader {
 public:
  // Bytes read from the file at a time.
  static constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

  // Reads `fd` from `offset`, which is the start of line `first_line` of the file.
  JsonLinesReader(int fd, std::uint64_t offset, std::uint64_t first_line = 1,
                  std::size_t piece_bytes = kPieceBytes) noexcept;

  // The next non-blank line; nothing at the end of the file (as seen then). The line's text is
  // valid until the next call. Errors: the system's text (a failed read, or memory for a line
  // longer than any before it that cannot be had).
  Result<std::optional<FileLine>> next();

  // File offset just past the last line feed read: where the line after the last whole line
  // begins (the reading offset when no line feed was read).
  std::uint64_t after_last_feed() const noexcept { return after_last_feed_; }
  // Line feeds read so far.
  std::uint64_t feeds() const noexcept { return feeds_; }
  // File offset just past the last byte read.
  std::uint64_t read_end() const noexcept { return base_ + end_; }

 private:
  Result<void> fill();

  int fd_;
  std::size_t piece_bytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;  // without the padding
  std::size_t begin_ = 0;     // first byte not yet handed out
  std::size_t end_ = 0;       // end of the bytes read
  std::uint64_t base_;        // file offset of buffer_[0]
  std::uint64_t first_line_;
  std::uint64_t feeds_ = 0;
  std::uint64_t after_last_feed_;
  bool at_end_ = false;
};

}  // namespace telmir::platform
