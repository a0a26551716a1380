// The reader's messages: what is wrong, one line per fault.

#include "json/reader_faults.h"

#include <fmt/format.h>

namespace telmir::json::detail {
namespace {

// Shows printable ASCII from '!' to '~' quoted and any other byte in hex. A space therefore reads
// "byte 0x20", and the end of the text reads "end of input".
std::string describe_byte(const char* p, const char* end) {
  if (p == end) return "end of input";
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

}  // namespace

std::string describe_fault(Fault fault, const char* at, const char* end, std::uint32_t arg) {
  const std::string found = describe_byte(at, end);
  // At the end of the text `byte` is 0 instead of a read past `end`. The cases that print `byte`
  // use it as the offending byte itself.
  const auto byte = static_cast<unsigned char>(at != end ? *at : 0);
  switch (fault) {
    case Fault::kTooLarge:
      return "text too large";
    case Fault::kEmpty:
      return "no JSON value (empty input)";
    case Fault::kAfterValue:
      return fmt::format("unexpected {} after the value", found);
    case Fault::kExpectedValue:
      if (at == end) return "unexpected end of input, expected a value";
      return fmt::format("unexpected {}, expected a value", found);
    case Fault::kLiteral:
      // The expected word is chosen by the first byte at `at`: 't' gives "true", 'f' gives
      // "false", and any other byte gives "null".
      return fmt::format("invalid literal, expected '{}'", byte == 't'   ? "true"
                                                           : byte == 'f' ? "false"
                                                                         : "null");
    case Fault::kMinusDigits:
      return "invalid number: no digits after '-'";
    case Fault::kLeadingZero:
      return "invalid number: leading zero";
    case Fault::kFractionDigits:
      return "invalid number: no digits after the decimal point";
    case Fault::kExponentDigits:
      return "invalid number: no digits in the exponent";
    case Fault::kUnterminated:
      return "unterminated string";
    case Fault::kControl:
      // The control byte is printed as a code point, so a raw newline (0x0a) reads "U+000A".
      return fmt::format("raw control character U+{:04X} in string", byte);
    case Fault::kUtf8:
      return fmt::format("invalid UTF-8 (byte 0x{:02x}) in string", byte);
    case Fault::kEscape: {
      const auto e = static_cast<unsigned char>(at[1]);
      // The message is decided by the byte after the backslash. Printable ASCII is quoted as the
      // escape itself, e.g. "invalid escape '\x'". Anything else is named through describe_byte.
      if (e >= 0x21 && e < 0x7F) {
        return fmt::format("invalid escape '\\{}' in string", static_cast<char>(e));
      }
      return fmt::format("invalid escape: backslash followed by {} in string",
                         describe_byte(at + 1, end));
    }
    case Fault::kFewerHex:
      return "invalid \\u escape: fewer than four hex digits";
    case Fault::kNotHex:
      return "invalid \\u escape: not four hex digits";
    case Fault::kLowSurrogate:
      return fmt::format("unpaired low surrogate escape \\u{:04X}", arg);
    case Fault::kHighSurrogate:
      return fmt::format("high surrogate escape \\u{:04X} not followed by a low surrogate escape",
                         arg);
    case Fault::kInArray:
      return fmt::format("unexpected {} in array, expected ',' or ']'", found);
    case Fault::kExpectedKey:
      return fmt::format("unexpected {} in object, expected a string key", found);
    case Fault::kExpectedColon:
      return fmt::format("unexpected {} after an object key, expected ':'", found);
    case Fault::kInObject:
      // In fmt, "}}" stands for one literal brace, so the message ends "expected ',' or '}'".
      return fmt::format("unexpected {} in object, expected ',' or '}}'", found);
    case Fault::kDepth:
      return "nesting deeper than 128 arrays/objects";
  }
  // Every enumerator returns inside the switch, so this line is reached only by a value outside
  // the enum.
  return "invalid JSON";
}

}  // namespace telmir::json::detail
