// The texts the verifier reads from a command line: pinned heads and public keys.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture/chains.h"

namespace telmir::testing {
namespace {

// A head pairs a sequence number with a "sha256:" digest of 64 hexadecimal digits. Formatting it
// and parsing the text must give back an equal head.
TEST(Names, HeadReadsBackAsPrinted) {
  verify::Head head{42, "sha256:" + std::string(64, 'a')};
  EXPECT_EQ(verify::parse_head(verify::format_head(head)), head);
}

// Each text must be refused: empty text, a number with no digest, sequence 0, a sequence that is
// not a number, upper-case digits, and a digest of only four digits.
TEST(Names, MalformedHeadsAreRefused) {
  for (std::string_view text :
       {"", "42",
        "0:sha256:"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "x:sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "4:sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "4:sha256:aaaa"}) {
    EXPECT_FALSE(verify::parse_head(text)) << text;
  }
}

TEST(Names, PublicKeyReadsFromHexAndFromTheKeyCommandsOutput) {
  key::PublicKey key = fixture_qa_key().public_key();
  std::string hex = verify::public_key_hex(key);
  EXPECT_EQ(verify::parse_public_key(hex), key);
  EXPECT_EQ(verify::parse_public_key(
                fmt::format("public_key: {}\nsigning_key_id: {}\n", hex, key::key_identifier(key))),
            key);
  // Dropping the first two digits makes the key too short. Putting "zz" in their place keeps the
  // length but is not hexadecimal.
  EXPECT_FALSE(verify::parse_public_key(hex.substr(2)));
  EXPECT_FALSE(verify::parse_public_key("public_key: zz" + hex.substr(2)));
}

}  // namespace
}  // namespace telmir::testing
