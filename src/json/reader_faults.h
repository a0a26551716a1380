#pragma once

// Inside the json module: what the reader found wrong, kept as a code while reading, and the
// message each code gives.

#include <cstdint>
#include <string>

namespace telmir::json::detail {

// What went wrong, kept as a code so the hot paths carry no message building.
enum class Fault : std::uint8_t {
  kTooLarge,
  kEmpty,
  kAfterValue,
  kExpectedValue,
  kLiteral,
  kMinusDigits,
  kLeadingZero,
  kFractionDigits,
  kExponentDigits,
  kUnterminated,
  kControl,
  kUtf8,
  kEscape,
  kFewerHex,
  kNotHex,
  kLowSurrogate,
  kHighSurrogate,
  kInArray,
  kExpectedKey,
  kExpectedColon,
  kInObject,
  kDepth,
};

// What is wrong, for a fault found at `at` in a text ending at `end` (`arg`: the code unit of a
// surrogate fault). The reader adds where.
std::string describe_fault(Fault fault, const char* at, const char* end, std::uint32_t arg);

}  // namespace telmir::json::detail
