#include "json/repeated_keys.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace telmir::json {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The rule as written: a repeated key keeps its first position and its last value.
Pairs reference_rule(const Pairs& members) {
  Pairs kept;
  for (const auto& [key, value] : members) {
    bool found = false;
    for (auto& [k, v] : kept) {
      if (k == key) {
        v = value;
        found = true;
        break;
      }
    }
    if (!found) kept.emplace_back(key, value);
  }
  return kept;
}

std::string object_text(const Pairs& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ',';
    text += '"' + key + "\":\"" + value + '"';
  }
  return text + "}";
}

Pairs read_members(const Value& object) {
  Pairs out;
  for (const Member& m : object.members()) {
    out.emplace_back(std::string(m.key), std::string(m.value.as_string()));
  }
  return out;
}

// Random members drawn from `distinct` possible keys, so that small pools repeat often.
Pairs random_members(std::mt19937& rng, std::size_t n, std::size_t distinct) {
  std::uniform_int_distribution<std::size_t> pick(0, distinct - 1);
  Pairs members;
  for (std::size_t i = 0; i < n; ++i) {
    members.emplace_back("k" + std::to_string(pick(rng)), "v" + std::to_string(i));
  }
  return members;
}

TEST(RepeatedKeys, HundredThousandKeysAreReadWithFarApartRepeatsResolved) {
  constexpr std::size_t kKeys = 100000;
  Pairs members;
  for (std::size_t i = 0; i < kKeys; ++i) {
    members.emplace_back("key" + std::to_string(i), "v" + std::to_string(i));
  }
  members.emplace_back("key0", "last of the first");
  members.emplace_back("key50000", "last of the middle");
  members.emplace_back("key99999", "last of the last");
  members.emplace_back("key0", "really last of the first");
  const std::string text = object_text(members);
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const auto read = (*doc)->root().members();
  ASSERT_EQ(read.size(), kKeys);
  EXPECT_EQ(read[0].key, "key0");
  EXPECT_EQ(read[0].value.as_string(), "really last of the first");
  EXPECT_EQ(read[1].value.as_string(), "v1");
  EXPECT_EQ(read[50000].key, "key50000");
  EXPECT_EQ(read[50000].value.as_string(), "last of the middle");
  EXPECT_EQ(read[kKeys - 1].key, "key99999");
  EXPECT_EQ(read[kKeys - 1].value.as_string(), "last of the last");
  EXPECT_TRUE(validate(text).has_value());
}

// Objects of every size around the small-object limit, with keys that repeat often, rarely or
// never, read as the rule says.
TEST(RepeatedKeys, ReadObjectsFollowTheRuleAsWritten) {
  std::mt19937 rng(20261213);
  const std::size_t sizes[] = {0, 1, 2, 3, 10, 63, 64, 65, 66, 100, 129, 500, 3000};
  for (const std::size_t n : sizes) {
    for (const std::size_t distinct : {std::size_t{2}, n / 2 + 1, 4 * n + 1}) {
      SCOPED_TRACE(std::to_string(n) + " members of " + std::to_string(distinct) + " keys");
      const Pairs members = random_members(rng, n, distinct);
      auto doc = parse(object_text(members));
      ASSERT_TRUE(doc.has_value()) << doc.error();
      EXPECT_EQ(read_members((*doc)->root()), reference_rule(members));
    }
  }
}

// Members as the reader holds them before placing them: keys as offsets into one buffer.
struct HeldMembers {
  explicit HeldMembers(const Pairs& pairs) {
    strings = " ";  // offset 0 is never a key's
    values.reserve(pairs.size());
    for (const auto& [key, value] : pairs) {
      const std::size_t off = strings.size();
      strings += key;
      values.push_back(value);
      members.push_back(Member{std::string_view(reinterpret_cast<const char*>(off), key.size()),
                               Value::make_string(values.back())});
    }
  }
  Pairs resolved(std::size_t n) const {
    Pairs out;
    for (std::size_t i = 0; i < n; ++i) {
      const Member& m = members[i];
      out.emplace_back(strings.substr(reinterpret_cast<std::uintptr_t>(m.key.data()), m.key.size()),
                       std::string(m.value.as_string()));
    }
    return out;
  }
  std::string strings;
  std::vector<std::string> values;
  std::vector<Member> members;
};

// Each way of finding repeated keys (the one the reader picks, the hash table and the sorting it
// falls back to) agrees with the rule as written.
TEST(RepeatedKeys, EveryWayOfFindingRepeatsAgreesWithTheRule) {
  std::mt19937 rng(7);
  detail::RepeatedKeys keys;
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 400)(rng);
    const std::size_t distinct = std::uniform_int_distribution<std::size_t>(1, 2 * n + 1)(rng);
    const Pairs pairs = random_members(rng, n, distinct);
    const Pairs expected = reference_rule(pairs);
    SCOPED_TRACE(std::to_string(n) + " members of " + std::to_string(distinct) + " keys");
    HeldMembers chosen(pairs), hashed(pairs), sorted(pairs);
    EXPECT_EQ(chosen.resolved(keys.keep_unique(chosen.members.data(), n, chosen.strings.data())),
              expected);
    const std::size_t by_hash =
        keys.keep_unique_by_hashing(hashed.members.data(), n, hashed.strings.data());
    ASSERT_NE(by_hash, SIZE_MAX);
    EXPECT_EQ(hashed.resolved(by_hash), expected);
    EXPECT_EQ(sorted.resolved(
                  keys.keep_unique_by_sorting(sorted.members.data(), n, sorted.strings.data())),
              expected);
  }
}

// Keys that all land in one slot of the hash table (as a hostile writer could choose them) are
// still resolved by the rule.
TEST(RepeatedKeys, KeysMadeToCollideAreResolvedByTheRule) {
  auto fnv = [](std::string_view key) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  Pairs members;
  for (std::size_t i = 0; members.size() < 300; ++i) {
    const std::string key = "c" + std::to_string(i);
    if ((fnv(key) & 1023) == 0) members.emplace_back(key, "v" + std::to_string(members.size()));
  }
  // Each key again, in reverse order, with a new value.
  for (std::size_t i = 300; i-- > 0;) members.emplace_back(members[i].first, "again");
  auto doc = parse(object_text(members));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(read_members((*doc)->root()), reference_rule(members));
}

}  // namespace
}  // namespace telmir::json
