#include "json/placed_build.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"

namespace telmir::json {
namespace {

std::string repeated(std::string_view item, std::size_t n, char open = '[', char close = ']') {
  std::string text(1, open);
  text.reserve(n * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    text += item;
  }
  return text + close;
}

std::string many_keys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    text += "\"k" + std::to_string(i % (n / 2 + 1)) + "\":" + std::to_string(i) + ",";
  }
  text.back() = '}';
  return text;
}

// Reading a text in place (as large texts are) and through the scratch buffers (as small ones
// are) gives the same document, and the same message for a refused text.
TEST(PlacedBuild, ReadsEveryDocumentAsTheScratchWayDoes) {
  const std::vector<std::string> cases = {
      "0",
      "7",
      "-7",
      "[]",
      "{}",
      " [ ] ",
      R"([1,2,3,[],{},[[]],[{}],{"a":[]},"x",10,-0,1.5e3,true,false,null])",
      R"({"a":1,"b":{"c":[1,{"d":2,"d":3}],"e":{}},"a":"last","f":[[[[0]]]]})",
      R"({"esc\"aped":"caf\u00e9 \ud83d\ude00 \n\t","k\u0041":"A","kA":"again"})",
      "[" + std::string(128 - 1, '[') + std::string(128, ']'),
      many_keys(10),
      many_keys(500),
      repeated("1", 5000),
      repeated(R"({"id":12,"tags":["a","b"],"n":null})", 300),
      "[1,]",
      "{\"a\":1,}",
      "[\"unterminated",
      R"({"a":{"b":[1,2,{"c":tru}]}})",
      "[" + std::string(129 - 1, '[') + std::string(129, ']'),
      "[1] x",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto scratch = parse(text);
    const auto placed = detail::parse_placed(text, false);
    ASSERT_EQ(placed.has_value(), scratch.has_value());
    if (!scratch) {
      EXPECT_EQ(placed.error(), scratch.error());
      continue;
    }
    EXPECT_EQ(write_compact((*placed)->root()), write_compact((*scratch)->root()));
  }
}

// Random edits of a document: both ways accept and refuse alike and build the same values, and
// reading only some top-level members judges every text as they do.
TEST(PlacedBuild, MutatedDocumentsAreReadAlikeBothWays) {
  const std::string seed =
      R"({"a":[1,2.5e-3,-0,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9"],"b":{"c":{},"c":[7]},"d":[]})";
  const std::string alphabet = "{}[]:,\"\\u0123456789e.-tfn ";
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string text = seed;
    for (int e = 0; e < 2; ++e) {
      const std::size_t pos = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 == 0 && pos < text.size()) {
        text[pos] = c;
      } else {
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c);
      }
    }
    SCOPED_TRACE(text);
    const auto scratch = parse(text);
    const auto placed = detail::parse_placed(text, false);
    ASSERT_EQ(placed.has_value(), scratch.has_value());
    const std::string_view keep[] = {"b"};
    const auto some = parse_top_members(text, keep);
    ASSERT_EQ(some.has_value(), scratch.has_value());
    if (!scratch) {
      ASSERT_EQ(placed.error(), scratch.error());
      ASSERT_EQ(some.error(), scratch.error());
    } else {
      ASSERT_EQ(write_compact((*placed)->root()), write_compact((*scratch)->root()));
    }
  }
}

// What a record costs per element, both ways: one 16-byte value per array element and nothing
// for a one-digit number's text, so the densest text there is (one digit and a comma per
// element) costs at most 8 times its size.
TEST(PlacedBuild, ElementsCostOneValueEachAndOneDigitNumbersNothingMore) {
  struct Case {
    std::string item;
    std::size_t values_per_item;  // 16-byte values each item adds
    std::size_t text_per_item;    // bytes its text adds to the record
  };
  const Case cases[] = {
      {"1", 1, 0}, {"12", 1, 2}, {"[0]", 2, 0}, {"true", 1, 0}, {R"("ab")", 1, 2},
  };
  for (const Case& c : cases) {
    for (const std::size_t n : {std::size_t{1000}, std::size_t{600000}}) {
      SCOPED_TRACE(c.item + " x " + std::to_string(n));
      const std::string text = repeated(c.item, n);
      const auto doc = parse(text);
      ASSERT_TRUE(doc.has_value()) << doc.error();
      const std::size_t expected = n * (16 * c.values_per_item + c.text_per_item);
      EXPECT_GE((*doc)->memory_bytes(), expected);
      EXPECT_LE((*doc)->memory_bytes(), expected + 64);
      EXPECT_LE((*doc)->memory_bytes(), 8 * text.size() + 64);
    }
  }
}

// Records of the usual shape, many of them in one large text, cost less than twice the text.
TEST(PlacedBuild, LargeTextOfTypicalRecordsCostsLessThanTwiceItsSize) {
  const std::string record =
      R"({"record_type": "mediated_decision", "timestamp_utc": "2026-03-01T08:15:07Z", )"
      R"("session_id": "sess-7f3a9c", "request_id": "req-000123", "process_id": 4001, )"
      R"("policy_decision": "ALLOW", "original_tool": "read_file", "classification": )"
      R"({"category": "read", "confidence_tier": "high"}, "tool_args_redacted": )"
      R"({"path": "\/tmp\/report.txt"}, "record_hash": "sha256:f1c0bda93557b0bfab57598dd4a8739d"})";
  const std::string text = repeated(record, 5000);
  ASSERT_GE(text.size(), detail::kPlacedFrom);
  const auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_LE((*doc)->memory_bytes(), 2 * text.size());
}

}  // namespace
}  // namespace telmir::json
