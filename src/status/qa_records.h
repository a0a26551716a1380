#pragma once

// Reading the QA chain for reports: its records one by one, from an offset forwards or from
// the end backwards. Only whole lines (ending in a line feed) are read; a last line still being
// written is left for the next reader. Lines that are blank or do not parse are passed over
// (whole-chain verification is the place that reports them).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/result.h"

namespace telmir::status {

// One record of the QA chain and where its line lies.
struct QaLine {
  std::uint64_t offset = 0;             // of the line's first byte
  std::uint64_t end = 0;                // just past its line feed
  const json::Value* record = nullptr;  // nothing when the line did not parse
};

// The envelope members every report looks at.
std::string_view event_type(const json::Value& record);
std::optional<std::uint64_t> sequence_of(const json::Value& record);
// `timestamp_utc` in milliseconds since the epoch.
std::optional<std::int64_t> timestamp_ms(const json::Value& record);

// Calls `visit` for every whole non-blank line from `offset` to the end as the file is now, in
// file order. Returns the offset after the last whole line. Error: the operating system's text.
Result<std::uint64_t> read_forward(const std::string& path, std::uint64_t offset,
                                   const std::function<void(const QaLine&)>& visit);

// Calls `visit` for whole non-blank lines from the last one backwards until it returns false.
Result<void> read_backward(const std::string& path,
                           const std::function<bool(const QaLine&)>& visit);

}  // namespace telmir::status
