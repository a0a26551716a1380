// Reading the chain events specification: only `elements`, `event` and `required` count; tags
// are ignored; plain scalars follow the YAML 1.2 core schema; text that is not exactly one valid
// YAML document means no events.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "element/element.h"

namespace telmir::element {
namespace {

// Each case pairs YAML text with the whole map expected from it. An empty expected map means no
// events at all, which is what every text that is not one valid document must give.
TEST(ChainEventsSpec, StringsFollowTheCoreSchemaAndQuotingAlwaysMakesAString) {
  struct Case {
    const char* name;
    const char* yaml;
    ChainEventsSpec expected;
  } cases[] = {
      {"required fields are kept in byte order",
       "elements:\n  - event: x\n    required: [b, a, B]\n",
       {{"x", {"B", "a", "b"}}}},
      {"plain null, booleans and numbers are not strings",
       "elements:\n  - event: e\n    required: [~, null, '', true, False, 12, -3, 0x1F, 0o7, 1.5, "
       ".5,"
       " 1e3, .inf, -.Inf, .NaN, \"7\", 'true', yes, 1.2.3, 0x, +, ok]\n",
       {{"e", {"", "1.2.3", "+", "0x", "7", "ok", "true", "yes"}}}},
      {"an event that is not a string is ignored",
       "elements:\n  - event: 5\n    required: [a]\n  - event: \"5\"\n    required: [b]\n"
       "  - event: null\n  - event: [x]\n  - required: [c]\n  - just text\n",
       {{"5", {"b"}}}},
      {"tags are ignored and the tagged value is used",
       "elements:\n  - event: !!str 123\n  - event: !custom \"abc\"\n    required: [!x 'q', !!str "
       "4, !t r]\n",
       {{"abc", {"q", "r"}}}},
      {"block scalars are strings",
       "elements:\n  - event: |-\n      12\n    required:\n      - >-\n        true\n",
       {{"12", {"true"}}}},
      {"required that is not a sequence means no fields",
       "elements:\n  - event: x\n    required: a\n  - event: y\n    required: {a: 1}\n",
       {{"x", {}}, {"y", {}}}},
      {"a later entry for the same event replaces the earlier",
       "elements:\n  - event: x\n    required: [a, b]\n  - event: x\n    required: [c]\n",
       {{"x", {"c"}}}},
      {"other keys are ignored",
       "version: 1\nelements:\n  - event: x\n    required: [a]\n    optional: [z]\nnotes: {a: b}\n",
       {{"x", {"a"}}}},
      {"anchors and aliases are followed",
       "common: &req [a, b]\nelements:\n  - event: x\n    required: *req\n",
       {{"x", {"a", "b"}}}},
      {"elements that is not a sequence", "elements: {event: x}\n", {}},
      {"a document that is not a mapping", "- event: x\n", {}},
      {"no document at all", "# nothing here\n", {}},
      {"two documents", "elements:\n  - event: x\n---\nelements:\n  - event: y\n", {}},
      {"text that is not YAML", "elements: [ {event: x\n", {}},
      {"a repeated key", "elements:\n  - event: x\nelements:\n  - event: y\n", {}},
      {"a repeated key in an entry", "elements:\n  - event: x\n    event: y\n", {}},
      {"invalid UTF-8", "elements:\n  - event: \xff\n", {}},
  };
  // SCOPED_TRACE adds the case name to any failure. EXPECT rather than ASSERT lets every case run
  // and report, not just the first one that fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_chain_events_spec(c.yaml), c.expected);
  }
}

// Each text holds the event x and one thing YAML refuses.
TEST(ChainEventsSpec, EverythingYamlRefusesCountsAsNoEventTypes) {
  // This text alone parses to event x with field a (asserted below). So when a case returns an
  // empty map, the extra text is what caused it.
  const std::string kEvent = "elements:\n  - event: x\n    required: [a]\n";
  struct Case {
    const char* name;
    // The field is a std::string so that kEvent can be joined with +. Some literals are split, as
    // in "a\x7f" "b\n", because a hex escape would otherwise swallow the following b as one more
    // hex digit.
    std::string yaml;
  } cases[] = {
      {"a repeated key in another mapping", "other: {k: 1, k: 2}\n" + kEvent},
      {"a repeated key in a mapping inside required",
       "elements:\n  - event: x\n    required: [a, {k: 1, k: 2}]\n"},
      {"a repeated key in a nested block mapping",
       "other:\n  deep:\n    k: 1\n    k: 2\n" + kEvent},
      {"true and True", "other: {true: 1, True: 2}\n" + kEvent},
      {"FALSE and false", "other: {FALSE: 1, false: 2}\n" + kEvent},
      {"1 and 01", "other: {1: a, 01: b}\n" + kEvent},
      {"1 and +1", "other: {1: a, +1: b}\n" + kEvent},
      {"0 and -0", "other: {0: a, -0: b}\n" + kEvent},
      {"31, 0x1F and 0o37", "other: {31: a, 0x1F: b}\n" + kEvent},
      {"0o37 and 0x1f", "other: {0o37: a, 0x1f: b}\n" + kEvent},
      {"integers beyond 64 bits",
       "other: {18446744073709551616: a, 0x10000000000000000: b}\n" + kEvent},
      {"null and ~", "other: {null: 1, ~: 2}\n" + kEvent},
      {"an empty key and Null", "other: {? : 1, Null: 2}\n" + kEvent},
      {"1.5 and 1.50", "other: {1.5: a, 1.50: b}\n" + kEvent},
      {"1e3 and 1000.0", "other: {1e3: a, 1000.0: b}\n" + kEvent},
      {".inf and .Inf", "other: {.inf: a, +.Inf: b}\n" + kEvent},
      {".nan and .NaN", "other: {.nan: a, .NaN: b}\n" + kEvent},
      {"quoted and plain strings", "other: {'k': 1, k: 2, \"k\": 3}\n" + kEvent},
      {"equal sequences as keys", "other: {? [a, 1] : x, ? [a, 01] : y}\n" + kEvent},
      {"equal mappings as keys, one through an alias",
       "base: &m {p: 1, q: 2}\nother: {? *m : x, ? {q: 2, p: 1} : y}\n" + kEvent},
      {"the top-level key elements twice", kEvent + "elements: []\n"},
      {"U+0001 in a comment", "# a\x01 b\n" + kEvent},
      {"NUL in a comment", std::string("# a\0b\n", 6) + kEvent},
      {"DEL in a value",
       "other: a\x7f"
       "b\n" +
           kEvent},
      {"U+0090 in a value",
       "other: a\xc2\x90"
       "b\n" +
           kEvent},
      {"U+FFFE in a value",
       "other: a\xef\xbf\xbe"
       "b\n" +
           kEvent},
      {"U+FFFF in a comment", "# \xef\xbf\xbf\n" + kEvent},
      {"a byte-order mark after the first line", "# a\n\xef\xbb\xbf" + kEvent},
      {"a byte-order mark inside a scalar",
       "other: a\xef\xbb\xbf"
       "b\n" +
           kEvent},
      {"a surrogate written in UTF-8", "other: \xed\xa0\x80\n" + kEvent},
      {"an overlong encoding", "other: \xc0\xaf\n" + kEvent},
      {"an alias without an anchor", "elements:\n  - event: x\n    required: *fields\n"},
      {"an alias inside its own anchored node", "loop: &l [a, *l]\n" + kEvent},
      {"a second document that is broken", kEvent + "---\n[\n"},
      {"text after the document's end", kEvent + "...\n]\n"},
  };
  // ASSERT stops the test if the base text itself fails. Otherwise every empty-result expectation
  // below would pass without testing anything.
  ASSERT_EQ(parse_chain_events_spec(kEvent), (ChainEventsSpec{{"x", {"a"}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_chain_events_spec(c.yaml), ChainEventsSpec{});
  }
}

// Keys whose values differ are kept, however alike they look.
TEST(ChainEventsSpec, KeysWithDifferentValuesAreKept) {
  const std::string kEvent = "elements:\n  - event: x\n";
  // Each pair is distinct under the core schema. '1' is a string and 1 an integer; 1 and 1.0
  // differ in type; '' is a string and ~ is null; 1F matches no number form. 2^64 and 2^64 + 1
  // must still differ when read beyond 64 bits.
  for (const std::string other : {
           "{'1': a, 1: b}",
           "{'true': a, true: b, yes: c}",
           "{1: a, 1.0: b}",
           "{'': a, ~: b}",
           "{0x1F: a, 0x1E: b, 1F: c}",
           "{k: 1, K: 2}",
           "{[a, b]: 1, [b, a]: 2}",
           "{{p: 1}: x, {p: 2}: y}",
           "{.nan: a, .inf: b, -.inf: c}",
           "{18446744073709551616: a, 18446744073709551617: b}",
       }) {
    SCOPED_TRACE(other);
    // The entry has no required list, so x maps to an empty field list.
    EXPECT_EQ(parse_chain_events_spec("other: " + other + "\n" + kEvent),
              (ChainEventsSpec{{"x", {}}}));
  }
  // A byte-order mark at the very start is accepted. The same mark after the first line is refused
  // in the previous test.
  EXPECT_EQ(parse_chain_events_spec("\xef\xbb\xbf" + kEvent), (ChainEventsSpec{{"x", {}}}))
      << "a byte-order mark may open the text";
}

// Files that once made a reader run away or fail, kept as they were found.
TEST(ChainEventsSpec, KnownHostileFilesCountAsNoEventTypes) {
  // TELMIR_SOURCE_DIR comes from the build, so the files are found wherever the test binary runs.
  const std::filesystem::path dir =
      std::filesystem::path(TELMIR_SOURCE_DIR) / "tests/element/refused_yaml";
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
  // If the directory were empty, the loop would run zero times and the test would pass without
  // checking anything.
  ASSERT_FALSE(files.empty());
  // directory_iterator gives no fixed order, so sorting makes failures come in the same order
  // every run.
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // Binary mode passes the bytes to the parser unchanged, including any carriage returns or
    // invalid sequences.
    std::ifstream in(file, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(parse_chain_events_spec(text), ChainEventsSpec{});
  }
}

// Each entry holds 1,000 fields written as "fN, ". Referring to it 2,000 times through *e would
// make about two million field reads from text of roughly 20 kB.
TEST(ChainEventsSpec, AliasesCannotExpandASmallFileIntoALargeReading) {
  // 2,000 aliases to one entry of 1,000 fields: 2 million fields to read from 20 kB.
  std::string yaml = "entry: &e\n  event: x\n  required: [";
  for (int i = 0; i < 1000; ++i) yaml += "f" + std::to_string(i) + ", ";
  yaml += "]\nelements: [";
  // The copy is taken before any alias is appended, so the modest text holds only the anchored
  // entry and the list's opening.
  std::string modest = yaml;
  for (int i = 0; i < 2000; ++i) yaml += "*e, ";
  EXPECT_EQ(parse_chain_events_spec(yaml + "]\n"), ChainEventsSpec{});
  // A few uses of one anchor are read as written.
  for (int i = 0; i < 10; ++i) modest += "*e, ";
  // All ten entries name event x, and later entries replace earlier ones, so x keeps exactly the
  // 1,000 fields of one entry. at throws if x is missing.
  EXPECT_EQ(parse_chain_events_spec(modest + "]\n").at("x").size(), 1000u);
}

TEST(ChainEventsSpec, NestingBeyondAnyRealSpecificationIsRefused) {
  // Depth d gives d nested empty flow sequences, for example d = 2 gives "[[]]". The event entry
  // follows, so an accepted text yields x.
  auto nested = [](int depth) {
    return "other: " + std::string(depth, '[') + std::string(depth, ']') +
           "\nelements:\n  - event: x\n";
  };
  EXPECT_EQ(parse_chain_events_spec(nested(60)), (ChainEventsSpec{{"x", {}}}));
  // The test fixes only the two ends: 60 levels pass and 100,000 are refused.
  EXPECT_EQ(parse_chain_events_spec(nested(100000)), ChainEventsSpec{});
}

}  // namespace
}  // namespace telmir::element
