// One analysis run writes exactly one record: the warm-up form or the analysis form.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "behavioral/behavioral.h"
#include "canonical/canonical.h"
#include "fixture.h"
#include "key/key.h"
#include "platform/text.h"
#include "qa_chain/qa_chain.h"

namespace telmir::behavioral {
namespace {

using testing::approval;
using testing::decision;
using testing::Entry;

// Holds the number of lines the QA chain file splits into and the last of them that parsed. A line
// that fails to parse is still counted, so a malformed trailing record shows up as a wrong line
// count as well as a failed expectation.
struct Written {
  std::size_t lines = 0;
  json::Record last;
};

// Reads the whole file in binary mode, so line endings reach split_json_lines unchanged. Each JSON
// line is then parsed on its own, and the result keeps the running count and the last good record.
Written read_qa_chain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  Written w;
  for (const platform::JsonLine& line : platform::split_json_lines(all)) {
    ++w.lines;
    auto parsed = json::parse(line.text);
    EXPECT_TRUE(parsed.has_value());
    // On a parse failure `last` keeps the previous good record rather than being cleared.
    if (parsed) w.last = *parsed;
  }
  return w;
}

qa::QaChainWriter open_writer(const std::string& path) {
  // The seed is a fixed 32-byte array with every byte equal, so every test opens its chain with
  // the same QA key.
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(3);
  auto writer = qa::open_qa_chain(path, key::QaKey(key::Seed(bytes)));
  EXPECT_TRUE(writer.has_value());
  return std::move(*writer);
}

// Renders a member as compact JSON, or as "<absent>" when it is missing. A missing member then
// fails an EXPECT_EQ with a readable value instead of being dereferenced as null.
std::string compact(const json::Value* v) { return v ? json::write_compact(*v) : "<absent>"; }

TEST(BehaviouralRun, TooFewDecisionsWriteOnlyTheWarmUpForm) {
  testing::TempDir dir;
  config::Config config = testing::config_in(dir);
  config.behavioral_min_decisions = 4;
  std::vector<Entry> entries;
  // Three decisions, one short of the minimum of 4, force the warm-up form.
  for (int i = 0; i < 3; ++i) entries.push_back({decision("t", "ALLOW")});
  // Forty approvals are added, yet the record reports 3 decisions analyzed. Approvals are
  // therefore not counted as decisions when the minimum is checked.
  for (int i = 0; i < 40; ++i)
    entries.push_back({approval("A" + std::to_string(i), "alice", "2026-03-01T10:00:00Z")});
  testing::Chain chain = testing::seal(entries);
  qa::QaChainWriter writer = open_writer(config.qa_chain_path);

  auto result = run_behavioural_analysis(config, chain.records, writer);
  ASSERT_TRUE(result.has_value()) << result.error();
  // A warm-up run returns no findings, and its record has an anomaly count of 0 and an empty
  // findings array.
  EXPECT_TRUE(result->empty());
  Written w = read_qa_chain(config.qa_chain_path);
  // Exactly one line: the warm-up record replaces the analysis record rather than coming before
  // it.
  ASSERT_EQ(w.lines, 1u);
  const json::Value& r = w.last->root();
  EXPECT_EQ(r.string_member("event_type"), "qa_behavioral_analysis");
  EXPECT_EQ(compact(r.find("warm_up")), "true");
  EXPECT_EQ(compact(r.find("decisions_analyzed")), "3");
  EXPECT_EQ(compact(r.find("minimum_required")), "4");
  EXPECT_EQ(compact(r.find("anomaly_count")), "0");
  EXPECT_EQ(compact(r.find("findings")), "[]");
  EXPECT_EQ(r.string_member("analysis_window"), "1h");
}

TEST(BehaviouralRun, MinimumZeroOverEmptyHistoryWritesAnEmptyAnalysis) {
  testing::TempDir dir;
  config::Config config = testing::config_in(dir);
  // A minimum of 0 is met even by an empty history, so the analysis form is written, not the
  // warm-up form.
  config.behavioral_min_decisions = 0;
  qa::QaChainWriter writer = open_writer(config.qa_chain_path);

  auto result = run_behavioural_analysis(config, {}, writer);
  ASSERT_TRUE(result.has_value()) << result.error();
  Written w = read_qa_chain(config.qa_chain_path);
  ASSERT_EQ(w.lines, 1u);
  const json::Value& r = w.last->root();
  EXPECT_EQ(compact(r.find("anomaly_count")), "0");
  EXPECT_EQ(compact(r.find("findings_included_count")), "0");
  EXPECT_EQ(compact(r.find("findings")), "[]");
  // When nothing is cut, findings_truncated is left out entirely rather than written as false. The
  // three warm-up fields are absent from the analysis form.
  EXPECT_EQ(r.find("findings_truncated"), nullptr);
  EXPECT_EQ(r.find("warm_up"), nullptr);
  EXPECT_EQ(r.find("decisions_analyzed"), nullptr);
  EXPECT_EQ(r.find("minimum_required"), nullptr);
}

TEST(BehaviouralRun, AnalysisWritesEveryFindingInOrder) {
  testing::TempDir dir;
  config::Config config = testing::config_in(dir);
  config.behavioral_min_decisions = 2;
  testing::Chain chain =
      testing::seal({{decision("t", "ALLOW", "read")}, {decision("t", "DENY", "write")}});
  qa::QaChainWriter writer = open_writer(config.qa_chain_path);

  auto result = run_behavioural_analysis(config, chain.records, writer);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 4u);  // reclassification, reversal, overly broad rule, new tool
  Written w = read_qa_chain(config.qa_chain_path);
  const json::Value& r = w.last->root();
  EXPECT_EQ(compact(r.find("anomaly_count")), "4");
  EXPECT_EQ(compact(r.find("findings_included_count")), "4");
  ASSERT_NE(r.find("findings"), nullptr);
  ASSERT_EQ(r.find("findings")->items().size(), 4u);
  // The written findings keep the order of the returned vector, index by index, checked through
  // their subtype.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.find("findings")->items()[i].string_member("subtype"), (*result)[i].subtype);
  }
}

TEST(BehaviouralRun, FindingsBeyondTheBudgetAreCountedAndTheWrittenOnesAreTheBudgetPrefix) {
  testing::TempDir dir;
  config::Config config = testing::config_in(dir);
  config.behavioral_min_decisions = 0;
  std::vector<Entry> entries;
  for (int i = 0; i < 60; ++i)
    entries.push_back({decision(i % 2 ? "t" : "u", i % 4 < 2 ? "ALLOW" : "DENY")});
  testing::Chain chain = testing::seal(entries);
  qa::QaChainWriter writer = open_writer(config.qa_chain_path);

  auto result = run_behavioural_analysis(config, chain.records, writer);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_GT(result->size(), 40u);
  // What the record must hold: the longest prefix of all rendered findings within 3000 bytes.
  std::string expected = "[";
  std::size_t expected_count = 0;
  for (const BehaviouralFinding& f : *result) {
    std::string text = json::write_compact(json::freeze(finding_to_json(f))->root());
    // Findings are written in canonical form: compact with keys in byte order.
    auto canonical = json::parse(text);
    ASSERT_TRUE(canonical.has_value());
    std::string sorted;
    {
      // Members are sorted by key into a separate node, so the expected text matches the canonical
      // form the writer uses.
      json::Node n = json::Node::from_value((*canonical)->root());
      std::sort(n.members().begin(), n.members().end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      sorted = json::write_compact(json::freeze(n)->root());
    }
    // The size if this finding is added: the current text, the finding, a separating comma unless
    // it is the first, and the closing bracket. For example, with "[" and a 100-byte first
    // finding: 1 + 100 + 0 + 1 = 102.
    std::size_t next = expected.size() + sorted.size() + (expected_count ? 1 : 0) + 1;
    // Stops at the first finding that does not fit. Later, smaller findings are not packed in, so
    // the record holds a prefix, not a best fit.
    if (next > 3000) break;
    if (expected_count) expected += ",";
    expected += sorted;
    ++expected_count;
  }
  expected += "]";
  Written w = read_qa_chain(config.qa_chain_path);
  const json::Value& r = w.last->root();
  // anomaly_count still reports every finding, while findings_included_count reports only the
  // written prefix.
  EXPECT_EQ(compact(r.find("anomaly_count")), std::to_string(result->size()));
  EXPECT_EQ(compact(r.find("findings_included_count")), std::to_string(expected_count));
  EXPECT_EQ(compact(r.find("findings_truncated")), "true");
  EXPECT_EQ(compact(r.find("findings")), expected);
}

TEST(BehaviouralFindingJson, FirstFiveEvidenceStringsAndTheTotal) {
  // The JSON keeps insertion order: evidence_records_total is always written, and
  // evidence_records_truncated appears only when more than five evidence strings exist.
  struct Case {
    std::size_t evidence;
    const char* expected;
  } cases[] = {
      {7,
       R"({"type":"t","subtype":"s","detail":"d","severity":"medium","evidence_records":["h0","h1","h2","h3","h4"],"evidence_records_total":7,"evidence_records_truncated":true})"},
      {5,
       R"({"type":"t","subtype":"s","detail":"d","severity":"medium","evidence_records":["h0","h1","h2","h3","h4"],"evidence_records_total":5})"},
      {0,
       R"({"type":"t","subtype":"s","detail":"d","severity":"medium","evidence_records":[],"evidence_records_total":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence);
    // The finding is built with empty evidence, then filled with "h0", "h1", and so on, up to the
    // case's count.
    BehaviouralFinding f{"t", "s", "d", "medium", {}};
    for (std::size_t i = 0; i < c.evidence; ++i) f.evidence.push_back("h" + std::to_string(i));
    EXPECT_EQ(json::write_compact(json::freeze(finding_to_json(f))->root()), c.expected);
  }
}

TEST(BehaviouralFindingJson, NumericRecordHashIsLeftOutOfTheEvidence) {
  testing::TempDir dir;
  chaingen::Seal numeric;
  // Replaces the record's record_hash with the JSON number 12 where a string is normally found.
  numeric.tamper.push_back({"record_hash", json::Node::number_text("12")});
  std::vector<Entry> entries;
  for (int i = 0; i < 7; ++i) {
    entries.push_back({decision("t", "ALLOW", "read", "2026-03-01T10:00:00Z")});
  }
  for (int i = 0; i < 7; ++i) {
    // Indexes 7 to 13 fall at 02:00 and the rest at 10:00. The tampered record is i = 3 of this
    // block, which is index 10.
    entries.push_back({decision("t", "ALLOW", "read", "2026-03-01T02:00:00Z"),
                       i == 3 ? numeric : chaingen::Seal{}});
  }
  for (int i = 0; i < 14; ++i) {
    entries.push_back({decision("t", "ALLOW", "read", "2026-03-01T10:00:00Z")});
  }
  testing::Chain chain = testing::seal(entries);
  for (const BehaviouralFinding& f :
       find_behavioural_patterns(testing::config_in(dir), chain.records)) {
    if (f.subtype != "off_hours_activity") continue;
    // The detail still counts all 7 off-hours decisions, but the evidence holds only 6 hashes:
    // index 10 is skipped because its record_hash is not a string.
    EXPECT_EQ(f.detail, "7 decision(s) occurred outside historical activity hours");
    EXPECT_EQ(f.evidence, chain.hashes({7, 8, 9, 11, 12, 13}));
    json::Record rendered = json::freeze(finding_to_json(f));
    // With 6 evidence hashes, the total is 6, five are shown and the truncated flag is set.
    EXPECT_EQ(compact(rendered->root().find("evidence_records_total")), "6");
    EXPECT_EQ(rendered->root().find("evidence_records")->items().size(), 5u);
    EXPECT_EQ(compact(rendered->root().find("evidence_records_truncated")), "true");

    // The analysis record shows the same form, made without building the whole evidence.
    config::Config config = testing::config_in(dir);
    config.behavioral_min_decisions = 0;
    qa::QaChainWriter writer = open_writer(config.qa_chain_path);
    auto result = run_behavioural_analysis(config, chain.records, writer);
    ASSERT_TRUE(result.has_value()) << result.error();
    const Written w = read_qa_chain(config.qa_chain_path);
    const json::Value* written = w.last->root().find("findings");
    ASSERT_NE(written, nullptr);
    bool found = false;
    for (const json::Value& item : written->items()) {
      if (item.string_member("subtype") != "off_hours_activity") continue;
      found = true;
      // The written item must equal the canonical rendering of the same finding, meaning sorted
      // keys and compact form.
      EXPECT_EQ(compact(&item), *canonical::canonical_json(finding_to_json(f)));
    }
    EXPECT_TRUE(found);
    // Only the first off-hours finding is checked. Reaching the end of the loop without one is a
    // failure.
    return;
  }
  ADD_FAILURE() << "no off-hours finding";
}

}  // namespace
}  // namespace telmir::behavioral
