#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "key/key.h"

namespace telmir::key {
namespace {

constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Base64 of the 48-byte PKCS#8 structure holding kSeedHex.
constexpr const char* kDerB64 = "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g";
constexpr const char* kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr const char* kEnd = "-----END PRIVATE KEY-----";
constexpr const char* kUnsupported =
    "unsupported signing key format; expected PKCS#8 PEM or 32 byte seed hex";

std::string hex_of(const Seed& seed) {
  char out[65];
  sodium_bin2hex(out, sizeof out, seed.bytes().data(), seed.bytes().size());
  return out;
}

std::string b64_of(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::vector<unsigned char> seed_bytes() {
  std::vector<unsigned char> b(32);
  sodium_hex2bin(b.data(), b.size(), kSeedHex, 64, nullptr, nullptr, nullptr);
  return b;
}

std::string pem(const std::string& body) {
  return std::string(kBegin) + "\n" + body + "\n" + kEnd + "\n";
}

struct ParseCase {
  const char* name;
  std::string text;
  std::string seed_hex;  // expected seed, or empty when an error is expected
  std::string error;
};

std::vector<ParseCase> parse_cases() {
  std::string der = kDerB64;
  std::vector<unsigned char> long_payload(20, 0xAB);
  for (unsigned char b : seed_bytes()) long_payload.push_back(b);
  std::string upper = kSeedHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string hex = kSeedHex;
  return {
      {"pem", pem(der), kSeedHex, ""},
      {"pem with crlf line ends", std::string(kBegin) + "\r\n" + der + "\r\n" + kEnd + "\r\n",
       kSeedHex, ""},
      {"pem with blank lines", std::string(kBegin) + "\n\n" + der + "\n\n" + kEnd + "\n", kSeedHex,
       ""},
      {"pem with extra hyphen lines",
       std::string(kBegin) + "\n-----Proc-Type: x\n" + der + "\n----- anything\n" + kEnd, kSeedHex,
       ""},
      {"pem without end boundary", std::string(kBegin) + "\n" + der + "\n", kSeedHex, ""},
      {"pem wrapped over lines",
       pem(der.substr(0, 20) + "\n" + der.substr(20, 24) + "\n" + der.substr(44)), kSeedHex, ""},
      {"pem surrounded by white space", " \t\n" + pem(der) + "\n\n  ", kSeedHex, ""},
      {"pem payload of exactly 32 bytes", pem(b64_of(seed_bytes())), kSeedHex, ""},
      {"pem payload longer than 48 bytes", pem(b64_of(long_payload)), kSeedHex, ""},
      {"pem payload under 32 bytes", pem(b64_of(std::vector<unsigned char>(31, 1))), "",
       "PKCS#8 key is too short"},
      {"pem with only the begin boundary", kBegin, "", "PKCS#8 key is too short"},
      {"pem with a blank inside a line", pem(der.substr(0, 30) + " " + der.substr(30)), "",
       "invalid PEM base64: invalid character byte 0x20 at offset 30"},
      {"pem with a character outside the alphabet", pem(der.substr(0, 10) + "_" + der.substr(11)),
       "", "invalid PEM base64: invalid character '_' at offset 10"},
      {"pem with missing padding", pem(b64_of(seed_bytes()).substr(0, 43)), "",
       "invalid PEM base64: missing padding"},
      {"pem with non-zero trailing bits", pem(b64_of(seed_bytes()).substr(0, 42) + "h="), "",
       "invalid PEM base64: non-zero trailing bits"},
      {"pem with a dangling character", pem(der + "A"), "",
       "invalid PEM base64: invalid length: 65 base64 characters"},
      {"pem with padding beyond the canonical", pem(b64_of(seed_bytes()) + "="), "",
       "invalid PEM base64: invalid character '=' at offset 44"},
      {"another pem label", "-----BEGIN PUBLIC KEY-----\n" + der + "\n", "", kUnsupported},
      {"hex lower case", hex, kSeedHex, ""},
      {"hex upper case", upper, kSeedHex, ""},
      {"hex split over two lines", hex.substr(0, 32) + "\n" + hex.substr(32) + "\n", kSeedHex, ""},
      {"hex surrounded by blanks", "  \t" + hex + "   \n", kSeedHex, ""},
      {"hex with unicode white space inside", hex.substr(0, 10) + "\u00a0\u2003" + hex.substr(10),
       kSeedHex, ""},
      {"hex of 63 digits", hex.substr(0, 63), "", kUnsupported},
      {"hex of 65 digits", hex + "0", "", kUnsupported},
      {"hex with one non-hex character", hex.substr(0, 63) + "g", "", kUnsupported},
      {"empty text", "", "", kUnsupported},
      {"white space only", " \n\t\r\n", "", kUnsupported},
  };
}

TEST(ParseSigningKey, AcceptsBothFormsAndRefusesTheRestWithTheirMessages) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    auto seed = parse_signing_key(c.text);
    if (c.seed_hex.empty()) {
      ASSERT_FALSE(seed.has_value());
      EXPECT_EQ(seed.error(), c.error);
    } else {
      ASSERT_TRUE(seed.has_value()) << seed.error();
      EXPECT_EQ(hex_of(*seed), c.seed_hex);
    }
  }
}

}  // namespace
}  // namespace telmir::key
