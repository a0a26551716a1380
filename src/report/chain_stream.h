#pragma once

// Reading a JSON Lines chain once from start to end in pieces, so that a chain of any length is
// walked in bounded memory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/result.h"

namespace telmir::report {

struct ChainLine {
  json::Record record;            // empty when the line is not JSON; may be kept past the call
  std::uint64_t line_number = 0;  // 1-based, blank lines counted
  std::uint64_t offset = 0;       // byte offset of the line in the file
};

struct StreamStats {
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  std::uint64_t unreadable_lines = 0;
};

// Called with the bytes read so far and the file's size.
using ByteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Calls `visit` for every non-blank line in order.
// Errors: "failed to read {} {}: {}" with `what` ("QA chain", "governance chain") and the path.
Result<StreamStats> stream_chain(const std::string& path, std::string_view what,
                                 const std::function<void(const ChainLine&)>& visit,
                                 const ByteProgress& progress = {});

}  // namespace telmir::report
