#pragma once

// The strict JSON reader: `parse` builds a Record, `validate` checks a text the same way and
// builds nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "json/document.h"
#include "json/record_arena.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace telmir::json {

// Where a parsed text starts in its file, for messages that name the file position: the line
// number of the text's first byte (counted from 1; the text starts that line) and that byte's
// offset in the file. A text parsed on its own starts at line 1, byte 0.
struct FilePosition {
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

// Strict JSON over UTF-8: invalid UTF-8, raw control characters in strings, lone or mis-paired
// surrogate escapes, content after the value, numbers outside the JSON grammar and nesting deeper
// than 128 arrays/objects are refused. The message says what is wrong and where: "at line L
// column C (byte B)", with L and B counted from `start`.
Result<Record> parse(std::string_view text, FilePosition start = {});

// As `parse`, for text that has at least kPadding readable bytes after its end (views into one
// padded buffer of a whole file): the reader then reads whole blocks past the end (ignoring
// those bytes) instead of finishing byte by byte.
// The same padding as the platform's padded file buffers, whose lines are parsed in place.
inline constexpr std::size_t kPadding = platform::kBufferPadding;
Result<Record> parse_padded(std::string_view text, FilePosition start = {});

// As `parse_padded`, with the record placed in `arena`.
Result<Record> parse_padded(std::string_view text, RecordArena& arena, FilePosition start = {});

// As `parse` (the same texts accepted and refused, with the same messages), for a caller that
// needs only some top-level members of an object: only the members named in `keys` are built (a
// repeated one as `parse` keeps it); the others are checked and dropped. A text whose value is
// not an object reads as null. The memory it takes is that of the kept members.
Result<Record> parse_top_members(std::string_view text, std::span<const std::string_view> keys);

// Accepts and refuses exactly what `parse` does, with the same message, but builds nothing.
Result<void> validate(std::string_view text, FilePosition start = {});
}  // namespace telmir::json
