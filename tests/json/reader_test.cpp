/*
 * Tests for the JSON reader that pin down its exact error messages and the rules of accepted
 * input. Every entry point (parse, validate, parse_padded with or without a RecordArena,
 * parse_top_members) is run on the same texts and must accept or refuse alike, with identical
 * messages. Positions use 1-based lines and columns and a 0-based byte, and they shift by a given
 * FilePosition. The other tests fix the rules for accepted input: nesting up to 128, a repeated
 * key keeping its first place and last value, numbers keeping their source text, decoded escapes,
 * and records that own their data and stay within twice the text's size.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/value.h"

namespace telmir::json {
namespace {

// Records a failure with the reader's message but still returns a record, one frozen from a
// default Node, so the calling test can go on and fail on its own checks.
Record parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : freeze(Node());
}

// Gives depth opening brackets then as many closing ones, so nested(3) is "[[[]]]", arrays nested
// depth deep; 128 is the deepest accepted and 129 the first refused.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Malformed {
  std::string text;
  // Compared by exact string equality, so any change in wording or position format fails these
  // cases.
  std::string message;  // the full message: what is wrong and where
};

// Each input is refused with a message naming the fault and its position; the validator
// agrees with the reader on every one.
TEST(JsonReader, RefusesMalformedInputWithPosition) {
  const Malformed cases[] = {
      {"", "no JSON value (empty input) at line 1 column 1 (byte 0)"},
      {"  \n ", "no JSON value (empty input) at line 2 column 2 (byte 4)"},
      {"01", "invalid number: leading zero at line 1 column 1 (byte 0)"},
      {"[-01]", "invalid number: leading zero at line 1 column 2 (byte 1)"},
      {"+1", "unexpected '+', expected a value at line 1 column 1 (byte 0)"},
      {".5", "unexpected '.', expected a value at line 1 column 1 (byte 0)"},
      {"1.", "invalid number: no digits after the decimal point at line 1 column 3 (byte 2)"},
      {"1.e3", "invalid number: no digits after the decimal point at line 1 column 3 (byte 2)"},
      {"1e", "invalid number: no digits in the exponent at line 1 column 3 (byte 2)"},
      {"1e+", "invalid number: no digits in the exponent at line 1 column 4 (byte 3)"},
      {"-", "invalid number: no digits after '-' at line 1 column 2 (byte 1)"},
      {"-Infinity", "invalid number: no digits after '-' at line 1 column 2 (byte 1)"},
      {"NaN", "unexpected 'N', expected a value at line 1 column 1 (byte 0)"},
      {"Infinity", "unexpected 'I', expected a value at line 1 column 1 (byte 0)"},
      {"[1 2]", "unexpected '2' in array, expected ',' or ']' at line 1 column 4 (byte 3)"},
      {"[1,]", "unexpected ']', expected a value at line 1 column 4 (byte 3)"},
      {"[1", "unexpected end of input in array, expected ',' or ']' at line 1 column 3 (byte 2)"},
      {"{\"a\":1,}", "unexpected '}' in object, expected a string key at line 1 column 8 (byte 7)"},
      {"{a:1}", "unexpected 'a' in object, expected a string key at line 1 column 2 (byte 1)"},
      {"{\"a\" 1}", "unexpected '1' after an object key, expected ':' at line 1 column 6 (byte 5)"},
      {"{\"a\":1 \"b\":2}",
       "unexpected '\"' in object, expected ',' or '}' at line 1 column 8 (byte 7)"},
      {"tru", "invalid literal, expected 'true' at line 1 column 1 (byte 0)"},
      {"nul", "invalid literal, expected 'null' at line 1 column 1 (byte 0)"},
      {"True", "unexpected 'T', expected a value at line 1 column 1 (byte 0)"},
      {"truex", "unexpected 'x' after the value at line 1 column 5 (byte 4)"},
      {"{} {}", "unexpected '{' after the value at line 1 column 4 (byte 3)"},
      {"1\n2", "unexpected '2' after the value at line 2 column 1 (byte 2)"},
      {"\xEF\xBB\xBF{}", "unexpected byte 0xef, expected a value at line 1 column 1 (byte 0)"},
      {"\"abc", "unterminated string at line 1 column 1 (byte 0)"},
      {"\"abc\\", "unterminated string at line 1 column 5 (byte 4)"},
      {"\"a\tb\"", "raw control character U+0009 in string at line 1 column 3 (byte 2)"},
      {"\"a\nb\"", "raw control character U+000A in string at line 1 column 3 (byte 2)"},
      {std::string("\"a\0b\"", 5),
       "raw control character U+0000 in string at line 1 column 3 (byte 2)"},
      {"\"\\x\"", "invalid escape '\\x' in string at line 1 column 2 (byte 1)"},
      {"\"\\\x01\"",
       "invalid escape: backslash followed by byte 0x01 in string at line 1 column 2 (byte 1)"},
      {"\"\\u12G4\"", "invalid \\u escape: not four hex digits at line 1 column 2 (byte 1)"},
      {"\"\\u12\"", "invalid \\u escape: fewer than four hex digits at line 1 column 2 (byte 1)"},
      {"\"\\uD800\"",
       "high surrogate escape \\uD800 not followed by a low surrogate escape at line 1 column 2 "
       "(byte 1)"},
      {"\"\\uD800\\u0041\"",
       "high surrogate escape \\uD800 not followed by a low surrogate escape at line 1 column 2 "
       "(byte 1)"},
      {"\"\\uD800\\uD800\"",
       "high surrogate escape \\uD800 not followed by a low surrogate escape at line 1 column 2 "
       "(byte 1)"},
      {"\"\\uDC00\"", "unpaired low surrogate escape \\uDC00 at line 1 column 2 (byte 1)"},
      {"\"\\ude00\\uD83D\"", "unpaired low surrogate escape \\uDE00 at line 1 column 2 (byte 1)"},
      {"\"\xC3\x28\"", "invalid UTF-8 (byte 0xc3) in string at line 1 column 2 (byte 1)"},
      {"\"\x80\"", "invalid UTF-8 (byte 0x80) in string at line 1 column 2 (byte 1)"},
      {"\"\xC0\xAF\"", "invalid UTF-8 (byte 0xc0) in string at line 1 column 2 (byte 1)"},
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 (byte 0xe0) in string at line 1 column 2 (byte 1)"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 (byte 0xed) in string at line 1 column 2 (byte 1)"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 (byte 0xf4) in string at line 1 column 2 (byte 1)"},
      {"\"\xF5\x80\x80\x80\"", "invalid UTF-8 (byte 0xf5) in string at line 1 column 2 (byte 1)"},
      {"\"\xE2\x82\"", "invalid UTF-8 (byte 0xe2) in string at line 1 column 2 (byte 1)"},
      {"[\"\xE2\x82", "invalid UTF-8 (byte 0xe2) in string at line 1 column 3 (byte 2)"},
      {"{\"k\xFF\":1}", "invalid UTF-8 (byte 0xff) in string at line 1 column 4 (byte 3)"},
      {"[\xC3\xA9]", "unexpected byte 0xc3, expected a value at line 1 column 2 (byte 1)"},
      {"{\"a\":\n  [1,\n   x]}", "unexpected 'x', expected a value at line 3 column 4 (byte 15)"},
      {nested(129), "nesting deeper than 128 arrays/objects at line 1 column 129 (byte 128)"},
  };
  // The ASSERTs return from the whole test, so one wrongly accepted input ends the loop there, and
  // error() is only read once failure is known.
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
    const auto checked = validate(c.text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
  }
}

// A text that starts further into its file (the third line of a chain, say) is reported at its
// file position: the line counts from the given line, the byte from the given offset, and the
// column stays the column within the line. Every way of reading agrees.
TEST(JsonReader, NamesTheFilePositionTheTextStartsAt) {
  struct Case {
    std::string text;
    // Holds the line the text starts on and its byte offset in the file, as braced {line, byte} in
    // the cases below.
    FilePosition start;
    std::string message;
  };
  const Case cases[] = {
      {"{\"a\" 1}",
       {3, 40},
       "unexpected '1' after an object key, expected ':' at line 3 column 6 "
       "(byte 45)"},
      {"{\"a\":\n  [1,\n   x]}",
       {10, 1000},
       "unexpected 'x', expected a value at line 12 column 4 (byte 1015)"},
      {"", {7, 99}, "no JSON value (empty input) at line 7 column 1 (byte 99)"},
      {"[1",
       {1, 0},
       "unexpected end of input in array, expected ',' or ']' at line 1 column 3 "
       "(byte 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text, c.start);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
    const auto checked = validate(c.text, c.start);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
    // The view excludes the kPadding spaces that follow it in memory, so the reader must still see
    // the end of input at the view's end, e.g. "[1" ends at byte 2.
    std::string padded = c.text + std::string(kPadding, ' ');
    const std::string_view view(padded.data(), c.text.size());
    const auto from_padded = parse_padded(view, c.start);
    ASSERT_FALSE(from_padded.has_value());
    EXPECT_EQ(from_padded.error(), c.message);
    // The arena overload must give the same message as the one that builds its own record.
    RecordArena arena;
    const auto in_arena = parse_padded(view, arena, c.start);
    ASSERT_FALSE(in_arena.has_value());
    EXPECT_EQ(in_arena.error(), c.message);
  }
}

TEST(JsonReader, AcceptsValidInputAndValidatorAgrees) {
  // Covers whitespace of all four kinds around a value, every escape including a surrogate pair,
  // raw UTF-8 of one to four bytes, a string longer than several sixteen-byte blocks, depth
  // exactly 128, and a repeated key, which is accepted and not an error.
  const std::string cases[] = {
      "0",
      "-0",
      " \t\r\n{} \t\r\n",
      "[]",
      "\"\"",
      "true",
      "false",
      "null",
      "[1,-2.5e+3,0.0,1E-2]",
      "{\"a\":{\"b\":[{},[],\"\"]}}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\uFFFF\\uD83D\\uDE00\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\x7F\"",
      "\"a long string that crosses several sixteen-byte blocks \xC3\xA9 and ends here\"",
      nested(128),
      "{\"a\":1,\"a\":2}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse(text);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    const auto checked = validate(text);
    EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error());
  }
}

TEST(JsonReader, NestingOf128IsAcceptedAnd129Refused) {
  std::string objects;
  // 127 objects around an innermost array make 128 levels; wrapping one more object below gives
  // 129.
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "[]";
  for (int i = 0; i < 127; ++i) objects += "}";
  EXPECT_TRUE(parse(objects).has_value());
  EXPECT_TRUE(parse(nested(128)).has_value());

  const std::string deeper = "{\"k\":" + objects + "}";
  const auto refused = parse(deeper);
  ASSERT_FALSE(refused.has_value());
  // Only the start of the message is checked, since the position of the 129th opening depends on
  // the key text.
  EXPECT_NE(refused.error().find("nesting deeper than 128"), std::string::npos);
  EXPECT_FALSE(validate(deeper).has_value());
  EXPECT_FALSE(parse(nested(129)).has_value());
  // Far deeper input is refused, not a stack overflow.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionLastValue) {
  // Worked example: "a" keeps its first slot but takes {"x":3}, "b" keeps the second slot with 5,
  // and "c" follows, giving three members.
  const Record doc = parse_ok(R"({"a":1,"b":2,"a":{"x":3},"c":4,"b":5})");
  EXPECT_EQ(write_compact(doc->root()), R"({"a":{"x":3},"b":5,"c":4})");

  // Large objects take another path for the same rule.
  std::string big = "{";
  // Makes 40 distinct keys k0 to k39; the two repeats below add no members, so the size stays 40
  // while k3 and k39 take new values in place and k4 keeps "4".
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\",\"k39\":true}";
  const Record large = parse_ok(big);
  const auto members = large->root().members();
  ASSERT_EQ(members.size(), 40u);
  EXPECT_EQ(members[3].key, "k3");
  EXPECT_EQ(members[3].value.as_string(), "last");
  EXPECT_TRUE(members[39].value.as_bool());
  EXPECT_EQ(members[4].value.number_text(), "4");
}

TEST(JsonReader, NumbersKeepTheirExactText) {
  // number_text must give back the source spelling: trailing zeros, the sign of a zero, exponent
  // case and sign, and digits beyond any machine integer are not normalised.
  const Record doc =
      parse_ok("[1.50, -0, 1E2, 123456789012345678901234567890, -0.0, 1e-7, 0, 2.5E+10]");
  const auto items = doc->root().items();
  const char* texts[] = {"1.50", "-0",   "1E2", "123456789012345678901234567890",
                         "-0.0", "1e-7", "0",   "2.5E+10"};
  ASSERT_EQ(items.size(), std::size(texts));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_TRUE(items[i].is_number());
    EXPECT_EQ(items[i].number_text(), texts[i]);
  }
}

TEST(JsonReader, EscapesAreDecoded) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("caf\u00e9")", "caf\xC3\xA9"},
      {R"("\u00E9")", "\xC3\xA9"},
      {R"("\uD83D\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\/tmp\/p")", "/tmp/p"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("nul\u0000x")", std::string("nul\0x", 5)},
      {R"("\u2603\u007f")", "\xE2\x98\x83\x7F"},
      {"\"raw \xE2\x98\x83 stays\"", "raw \xE2\x98\x83 stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Record doc = parse_ok(c.text);
    EXPECT_EQ(doc->root().as_string(), c.decoded);
  }
}

TEST(JsonReader, KeysAreDecodedAndFoundByValue) {
  const Record doc = parse_ok(R"({"b\tc": 8, "\u00e8": "x", "plain": null})");
  const Value& root = doc->root();
  ASSERT_NE(root.find("b\tc"), nullptr);
  EXPECT_EQ(root.find("b\tc")->number_text(), "8");
  EXPECT_EQ(root.string_member("\xC3\xA8"), "x");
  ASSERT_NE(root.find("plain"), nullptr);
  EXPECT_TRUE(root.find("plain")->is_null());
  EXPECT_EQ(root.find("missing"), nullptr);
  // string_member gives no value for a member that is present but not a string, as well as for one
  // that is missing.
  EXPECT_FALSE(root.string_member("plain").has_value());
}

TEST(JsonReader, PaddedViewsIntoOneBufferReadEachLine) {
  // Lines of one buffer; the bytes after each view belong to the next line.
  const std::string buffer = "{\"a\":\"x\"}\n[\"y\"\n{\"b\":2}\n" + std::string(64, '\0');
  const std::string_view all(buffer);
  const auto first = parse_padded(all.substr(0, 9));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->root().string_member("a"), "x");
  // This view lacks its closing bracket, so it must be refused even though more JSON follows in
  // memory.
  const auto second = parse_padded(all.substr(10, 4));
  ASSERT_FALSE(second.has_value());
  const auto third = parse_padded(all.substr(15, 7));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(write_compact((*third)->root()), "{\"b\":2}");

  // A quote in the bytes after the view does not end a string inside it.
  const std::string cut = "{\"a\":\"x\"}" + std::string(64, '"');
  // Every proper prefix, from empty to eight bytes, is refused although quote bytes follow.
  for (std::size_t n = 0; n < 9; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(parse_padded(std::string_view(cut).substr(0, n)).has_value());
  }
  // The text is 44 bytes: bracket, quote, 40 'v's, quote, bracket. Cutting at 30 leaves the string
  // open from byte 1, hence column 2.
  const std::string long_value = "[\"" + std::string(40, 'v') + "\"]" + std::string(64, '"');
  const auto truncated = parse_padded(std::string_view(long_value).substr(0, 30));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), "unterminated string at line 1 column 2 (byte 1)");
  const auto whole = parse_padded(std::string_view(long_value).substr(0, 44));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole.value()->root().items()[0].as_string(), std::string(40, 'v'));
}

// The input is overwritten and then destroyed before the record is read, so a record whose strings
// or number text pointed into the input would print 'X's or freed bytes.
TEST(JsonReader, RecordsOutliveTheirText) {
  Record doc;
  {
    std::string text = R"({"s":"some text","n":[1.5,"\u00e9"],"o":{"k":"v"}})";
    doc = parse_ok(text);
    text.assign(text.size(), 'X');
  }
  EXPECT_EQ(write_compact(doc->root()),
            "{\"s\":\"some text\",\"n\":[1.5,\"\xC3\xA9\"],\"o\":{\"k\":\"v\"}}");
}

// A governance-like record of about 1 KB.
std::string typical_record() {
  return R"({"record_type": "mediated_decision", "timestamp_utc": "2026-03-01T08:15:07Z", )"
         R"("session_id": "sess-7f3a9c", "request_id": "req-000123", "process_id": 4001, )"
         R"("policy_decision": "ALLOW", "original_tool": "read_file", )"
         R"("classification": {"category": "read", "confidence_tier": "high", )"
         R"("negative_constraint_match": false}, "matched_rule": "r-read", )"
         R"("decision_latency_ms": 12.5, "policy_reasons": [{"code": "N4", "message": )"
         R"("egress to \"dmz\" allowed\n"}], "tool_args_redacted": {"path": "\/tmp\/report.txt", )"
         R"("url": "https:\/\/example.org\/a?b=c"}, "policy_inputs": {"canonical_path": )"
         R"("\/tmp\/report.txt", "allow_base_dirs": ["\/tmp", "\/var\/data"], "zone": "dmz"}, )"
         R"("note": "caf\u00e9 \u2603", )"
         R"("prev_record_hash": "sha256:10e068f2a0f71d04c46bda27fbb5620a853680c95da3f2665671b78e54cbe59b", )"
         R"("record_hash": "sha256:f1c0bda93557b0bfab57598dd4a8739dec78712932248d8da16ac279a4d20873", )"
         R"("signature": "L7fACvaazSKsXrNV4EpoiGYreaPUgU9GtNji4eHI3Zkmn0-_AftwjbaoU1HQVtym-vtfOvdKdVSi1GqIy2EaDg", )"
         R"("signing_key_id": "ed25519:5540ee3de4e095226605c3e8a8cf2697a01a140d8f1e45f5914fc8c4fed57b74"})";
}

TEST(JsonReader, RecordMemoryStaysWithinTwiceItsText) {
  const std::string text = typical_record();
  // Guards that the bound below is measured on a text large enough to be meaningful.
  ASSERT_GT(text.size(), 900u);
  const Record doc = parse_ok(text);
  // The arena plus the shared control block and Document in the same allocation.
  const std::size_t held = doc->memory_bytes() + sizeof(Document) + 32;
  // For example, a 1000-byte text allows at most 2000 bytes for arena, Document and control block
  // together.
  EXPECT_LE(held, 2 * text.size()) << "arena " << doc->memory_bytes() << " for " << text.size();
}

}  // namespace
}  // namespace telmir::json

namespace telmir::json {
namespace {

// Reading only some top-level members builds just those, and accepts and refuses exactly what
// `parse` does, with the same messages.
TEST(JsonReader, TopMembersAreReadAloneWithTheReadersJudgement) {
  // The reader keeps only these two top-level keys; others are still checked in full but not
  // built.
  const std::string_view keep[] = {"governance_posture", "a"};
  struct Case {
    std::string text;
    std::string kept;  // compact form of what is read, for accepted texts
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2],"a":3})", R"({"a":3})"},
      {R"({"x":{"deep":[1,2,{"y":"z"}]},"governance_posture":{"mode":"developer"}})",
       R"({"governance_posture":{"mode":"developer"}})"},
      {R"({"b":1,"a":{"c":2},"governance_posture":"production","a":[4]})",
       R"({"a":[4],"governance_posture":"production"})"},
      {R"({"b\u0061":1,"\u0061":2})", R"({"a":2})"},
      {R"({})", R"({})"},
      {R"({"b":[]})", R"({})"},
      {R"([1,2])", "null"},
      {R"("text")", "null"},
      {R"({"b":[1,,2]})", ""},
      {R"({"b":tru})", ""},
      {R"({"b":[1])", ""},
      {"{\"b\":\"\x01\"}", ""},
      {R"({"a":1} x)", ""},
      {R"([1,])", ""},
      {"{\"b\":" + std::string(129, '[') + std::string(129, ']') + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto whole = parse(c.text);
    const auto some = parse_top_members(c.text, keep);
    // On refusal only the messages are compared, since the kept text of those cases is left empty
    // and unused.
    ASSERT_EQ(some.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(some.error(), whole.error());
      continue;
    }
    EXPECT_EQ(write_compact((*some)->root()), c.kept);
  }
}

}  // namespace
}  // namespace telmir::json
