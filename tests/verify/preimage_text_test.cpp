// The preimage taken from a canonical line equals the one rendered from the parsed record, for
// records of any shape, including nested members named like the nulled ones.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "json/value.h"
#include "verify/internal.h"

namespace telmir::verify::detail {
namespace {

const char* const kKeys[] = {"record_hash", "signature", "signing_key_id", "a", "z\"q",
                             "{",           "\\",        "sequence",       "é", "status"};
const char* const kTexts[] = {
    "", "plain", "with \"quotes\"", "{[,:]}", "back\\slash", "\n\t", "sha256:abc", "ünï"};

json::Node random_value(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 2 ? 4 : 6)) {
    case 0:
      return json::Node(kTexts[rng() % std::size(kTexts)]);
    case 1:
      return json::Node::from_u64(rng());
    case 2:
      return json::Node::from_double(static_cast<double>(rng() % 1000) / 8.0);
    case 3:
      return rng() % 2 ? json::Node(true) : json::Node();
    case 4: {
      json::Node a = json::Node::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json::Node o = json::Node::object();
      for (unsigned i = rng() % 5; i > 0; --i) {
        o.set(kKeys[rng() % std::size(kKeys)], random_value(rng, depth + 1));
      }
      return o;
    }
  }
}

TEST(VerifyPreimageText, LinePreimageEqualsTheRenderedPreimage) {
  std::mt19937 rng(5);
  int with_preimage = 0;
  for (int round = 0; round < 3000; ++round) {
    json::Node record = json::Node::object();
    for (unsigned i = rng() % 8; i > 0; --i) {
      record.set(kKeys[3 + rng() % (std::size(kKeys) - 3)], random_value(rng, 1));
    }
    // Usually all three members, as text; sometimes one is missing or of another type.
    for (const char* key : {"record_hash", "signature", "signing_key_id"}) {
      unsigned pick = rng() % 20;
      if (pick == 0) continue;
      record.set(key, pick == 1 ? random_value(rng, 1) : json::Node(kTexts[rng() % 8]));
    }
    auto line = canonical::canonical_json(record);
    ASSERT_TRUE(line);
    auto parsed = json::parse(*line);
    ASSERT_TRUE(parsed);
    auto rendered = canonical::record_hash_preimage((*parsed)->root());
    ASSERT_TRUE(rendered);
    auto from_line = canonical_line_preimage(*line);
    if (!from_line) {
      // Only a record without one of the three members is left to the render.
      bool all = true;
      for (const char* key : {"record_hash", "signature", "signing_key_id"}) {
        all = all && record.find(key) != nullptr;
      }
      EXPECT_FALSE(all) << *line;
      continue;
    }
    ++with_preimage;
    ASSERT_EQ(*from_line, *rendered) << *line;
  }
  EXPECT_GT(with_preimage, 2000);
}

}  // namespace
}  // namespace telmir::verify::detail
