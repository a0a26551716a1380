// Key files: any text is refused or read to a seed; a seed read from a file is the seed read
// from its 64 hexadecimal digits, and the strict base64 decoders never read past their input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disagree.h"
#include "key/key.h"

using namespace telmir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)key::decode_base64(text);
  (void)key::decode_base64url(text);
  const Result<key::Seed> seed = key::parse_signing_key(text);
  if (!seed) return 0;
  std::string hex;
  constexpr std::string_view kHex = "0123456789abcdef";
  for (std::uint8_t b : seed->bytes()) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  const Result<key::Seed> again = key::parse_signing_key(hex);
  if (!again || !std::ranges::equal(again->bytes(), seed->bytes())) {
    disagree("the seed does not read back from its hexadecimal form");
  }
  return 0;
}
