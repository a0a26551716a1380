// The configuration's whole numbers: an optional "+" and ASCII digits within 64 bits, nothing
// else, compared with the standard library's reading of the same digits.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "disagree.h"

using namespace telmir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::optional<std::uint64_t> expected;
  std::uint64_t value = 0;
  // from_chars takes no sign for unsigned types and refuses what does not fit.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) {
    expected = value;
  }
  if (config::parse_whole_number(text) != expected) {
    disagree("whole number reading");
  }
  return 0;
}
