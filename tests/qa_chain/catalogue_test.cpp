/*
 * Tests the builders of the QA record catalogue. Each builder must write its event type with
 * exactly its own keys, placed between a fixed envelope. SPC numbers must come out as floats, and
 * non-finite ones must be refused before a sequence number is taken. Findings lists must be cut to
 * fit 3000 canonical bytes. Build info may appear only in the opening snapshot of a new chain, and
 * a record over the 4KB append limit must be refused. Each test opens a writer on the fixture's
 * chain file and mostly checks the returned record or its canonical JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "canonical/canonical.h"
#include "chain_fixture.h"
#include "qa_chain/qa_chain.h"

namespace telmir::qa {
namespace {

using CatalogueTest = ChainTest;

// Member names come back in the record's stored order, so comparing the vector checks key order as
// well as the key set.
std::vector<std::string> keys_of(const json::Node& record) {
  std::vector<std::string> keys;
  for (const auto& m : record.members()) keys.push_back(m.first);
  return keys;
}

// The expected layout is three leading envelope keys, then the builder's own keys, then four
// trailing hash and signature keys; for example {"queue_depth","queue_capacity"} gives nine keys
// in all.
std::vector<std::string> with_envelope(std::vector<std::string> own) {
  std::vector<std::string> keys = {"event_type", "sequence", "timestamp_utc"};
  keys.insert(keys.end(), own.begin(), own.end());
  for (const char* k : {"prev_record_hash", "record_hash", "signature", "signing_key_id"}) {
    keys.push_back(k);
  }
  return keys;
}

// Substring checks search this canonical text, so they depend on how canonical JSON spells
// numbers, null and arrays.
std::string line_of(const json::Node& record) { return *canonical::canonical_json(record); }

TEST_F(CatalogueTest, EachBuilderWritesItsTypeWithExactlyItsFieldsInOrder) {
  QaChainWriter writer = open_writer();
  struct Case {
    const char* event_type;
    std::function<Result<json::Node>()> build;
    std::vector<std::string> own;
  };
  // The two qa_behavioral_analysis entries share an event type but not a layout: the warm-up form
  // carries warm_up, decisions_analyzed and minimum_required, while the full form carries
  // findings_included_count.
  const std::vector<Case> cases = {
      {"qa_spc_finding",
       [&] { return append_spc_finding(writer, "SPC-001", "n", 1, 2, 0, "w", "s"); },
       {"metric_id", "metric_name", "current_value", "ucl", "lcl", "window", "status"}},
      {"qa_behavioral_analysis",
       [&] { return append_behavioral_warm_up(writer, "all", 4, 100); },
       {"analysis_window", "anomaly_count", "findings", "warm_up", "decisions_analyzed",
        "minimum_required"}},
      {"qa_behavioral_analysis",
       [&] { return append_behavioral_analysis(writer, "all", {}); },
       {"analysis_window", "anomaly_count", "findings_included_count", "findings"}},
      {"qa_condition_detected",
       [&] { return append_condition_detected(writer, "c", "t", "high", "d", "ref"); },
       {"condition_id", "condition_type", "severity", "detail", "governance_record_ref"}},
      {"qa_element_verification",
       [&] {
         return append_element_verification(writer, "spec", 5, 4, 1, 0, {}, json::Node::object());
       },
       {"spec_id", "elements_checked", "elements_passed", "elements_flagged", "elements_skipped",
        "findings_included_count", "findings", "coverage"}},
      {"qa_decision_verification",
       [&] {
         return append_decision_verification(writer, "h", "ALLOW", "read_file", json::Node::array(),
                                             true, {});
       },
       {"governance_record_hash", "decision_type", "tool_name", "checks_performed", "all_clear",
        "findings"}},
      {"qa_environmental_snapshot",
       [&] {
         return append_environmental_snapshot(writer, "p", "c", json::Node::object(), {}, "ok");
       },
       {"policy_rules_hash", "capability_registry_hash", "checks", "active_conditions", "overall"}},
      {"qa_verification_backlog_warning",
       [&] { return append_backlog_warning(writer, 1, 2); },
       {"queue_depth", "queue_capacity"}},
      {"qa_decision_verification_skipped",
       [&] { return append_verification_skipped(writer, "h", "r"); },
       {"governance_record_hash", "reason"}},
  };
  // Every case appends to the same writer, so the chain ends with one line per case, as the count
  // check after the loop expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_type);
    auto r = c.build();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->find("event_type")->text(), c.event_type);
    // Exact vector equality also rejects extra keys, such as a findings_truncated key on a record
    // whose empty findings list was never cut.
    EXPECT_EQ(keys_of(*r), with_envelope(c.own));
  }
  EXPECT_EQ(records().size(), cases.size());
}

TEST_F(CatalogueTest, SpcNumbersAreWrittenAsFloats) {
  QaChainWriter writer = open_writer();
  // The integer 5 must render as 5.0, and the -0.0 lower limit must keep its sign in the text.
  auto r = append_spc_finding(writer, "SPC-002", "rate", 5, 0.25, -0.0, "last 100", "above_ucl");
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string line = line_of(*r);
  EXPECT_NE(line.find("\"current_value\":5.0"), std::string::npos) << line;
  EXPECT_NE(line.find("\"ucl\":0.25"), std::string::npos) << line;
  EXPECT_NE(line.find("\"lcl\":-0.0"), std::string::npos) << line;
}

TEST_F(CatalogueTest, NonFiniteSpcNumbersAreRefusedWithoutUsingUpTheSequence) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double current, ucl, lcl;
  };
  // The three cases put a NaN, a positive infinity and a negative infinity into each of the three
  // numeric fields in turn.
  const std::vector<Case> cases = {
      {"nan ucl", 1, nan, 0}, {"infinite value", inf, 1, 0}, {"negative infinite lcl", 1, 1, -inf}};
  QaChainWriter writer = open_writer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = append_spc_finding(writer, "SPC-001", "m", c.current, c.ucl, c.lcl, "w", "s");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "QA numeric fields must be finite");
    // The sequence stays at 1 after every refusal, so the check runs before a sequence number is
    // taken.
    EXPECT_EQ(writer.next_sequence(), 1u);
  }
  // The refusals leave no file at all, since opening the writer did not create it and nothing was
  // appended.
  EXPECT_FALSE(std::filesystem::exists(chain_path()));
  auto ok = append_spc_finding(writer, "SPC-001", "m", 1, 2, 0, "w", "s");
  ASSERT_TRUE(ok.has_value());
  // The first accepted record still gets sequence 1, because the refused ones used up no numbers.
  EXPECT_EQ(ok->find("sequence")->text(), "1");
}

// A string finding whose canonical text is `rendered` bytes (the quotes included).
json::Node finding_of(std::size_t rendered) { return json::Node(std::string(rendered - 2, 'f')); }

using Truncating = std::function<Result<json::Node>(QaChainWriter&, std::vector<json::Node>)>;

// counts_anomalies marks builders whose anomaly_count must equal the number of findings offered,
// including those that were dropped.
struct TruncatingBuilder {
  const char* name;
  Truncating build;
  bool counts_anomalies;
};

std::vector<TruncatingBuilder> truncating_builders() {
  return {
      {"behavioural analysis",
       [](QaChainWriter& w, std::vector<json::Node> f) {
         return append_behavioral_analysis(w, "all", std::move(f));
       },
       true},
      {"behavioural analysis handed over with its count",
       [](QaChainWriter& w, std::vector<json::Node> f) {
         // The count passed equals the list size, so this form must give the same result as the
         // plain list form.
         const std::uint64_t count = f.size();
         return append_behavioral_analysis(w, "all", count, std::move(f));
       },
       true},
      {"element verification",
       [](QaChainWriter& w, std::vector<json::Node> f) {
         return append_element_verification(w, "spec", 5, 5, 0, 0, std::move(f),
                                            json::Node::object());
       },
       false},
  };
}

TEST_F(CatalogueTest, FindingsAreCutToTheLongestPrefixWithin3000Bytes) {
  struct Case {
    const char* name;
    std::vector<json::Node> findings;
    std::uint64_t included;
    bool truncated;
  };
  // The cases are rebuilt by a lambda because each run moves its findings into the builder.
  auto cases = [] {
    std::vector<Case> c;
    // 2 brackets + 1000 + 1 + 1000 + 1 + 996 = 3000
    c.push_back(
        {"exactly 3000 bytes", {finding_of(1000), finding_of(1000), finding_of(996)}, 3, false});
    // 2 + 1000 + 1 + 1000 + 1 + 997 = 3001 bytes, so the third finding is dropped and two are
    // kept, with the truncation flag set.
    c.push_back({"one byte over", {finding_of(1000), finding_of(1000), finding_of(997)}, 2, true});
    // A single finding of 2998 bytes plus the two brackets comes to exactly 3000, so it fits.
    c.push_back({"single finding of 2998 bytes", {finding_of(2998)}, 1, false});
    // The first finding alone needs 3001 bytes, and the 3-byte one after it is not kept either, so
    // nothing is included.
    c.push_back({"single finding over 2998 bytes", {finding_of(2999), finding_of(3)}, 0, true});
    c.push_back({"no findings", {}, 0, false});
    // A number text of 1e400 is expected to fail canonical rendering. The case expects that
    // finding skipped, the findings around it kept, and the truncation flag set.
    json::Node unrenderable = json::Node::object();
    unrenderable.set("n", json::Node::number_text("1e400"));
    c.push_back(
        {"unrenderable finding dropped", {finding_of(3), unrenderable, finding_of(4)}, 2, true});
    return c;
  };
  for (const TruncatingBuilder& b : truncating_builders()) {
    for (Case& c : cases()) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.name);
      // Each case opens a new writer on the same chain file, which continues the chain left by the
      // cases before it.
      QaChainWriter writer = open_writer();
      // The count is taken before the move, since anomaly_count must report every finding offered,
      // not just those kept.
      std::size_t offered = c.findings.size();
      auto r = b.build(writer, std::move(c.findings));
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->find("findings_included_count")->text(), std::to_string(c.included));
      EXPECT_EQ(r->find("findings")->items().size(), c.included);
      // findings_truncated is present only when something was cut; otherwise the key is absent,
      // not false.
      const json::Node* truncated = r->find("findings_truncated");
      if (c.truncated) {
        ASSERT_NE(truncated, nullptr);
        EXPECT_TRUE(truncated->as_bool());
      } else {
        EXPECT_EQ(truncated, nullptr);
      }
      if (b.counts_anomalies) {
        EXPECT_EQ(r->find("anomaly_count")->text(), std::to_string(offered));
      }
      if (c.included > 0) {
        EXPECT_LE(canonical::canonical_json(*r->find("findings"))->size(), 3000u);
      }
    }
  }
}

// A long list handed over as its count and a leading part that covers the budget gives the
// record the whole list gives.
TEST_F(CatalogueTest, BehaviouralAnalysisFromALeadingPartEqualsTheWholeList) {
  // Fifty 100-byte findings: 29 of them take 2 + 2900 + 28 commas = 2930 bytes, while 30 would
  // take 3031, so 29 fit.
  std::vector<json::Node> whole;
  for (int i = 0; i < 50; ++i) whole.push_back(finding_of(100));
  // The leading 30 findings are one more than fit, enough for the builder to see that the full
  // list must be cut.
  std::vector<json::Node> leading(whole.begin(), whole.begin() + 30);
  QaChainWriter first = open_writer();
  auto from_whole = append_behavioral_analysis(first, "1h", whole);
  ASSERT_TRUE(from_whole.has_value()) << from_whole.error();
  // The file is removed so the second writer starts a new chain instead of continuing the first.
  std::filesystem::remove(chain_path());
  QaChainWriter second = open_writer();
  // The count of 50 stands for the whole list, so anomaly_count and the truncation flag match even
  // though only 30 findings are handed over.
  auto from_leading = append_behavioral_analysis(second, "1h", 50, std::move(leading));
  ASSERT_TRUE(from_leading.has_value()) << from_leading.error();
  for (const char* key : {"anomaly_count", "findings_included_count", "findings_truncated",
                          "findings", "analysis_window"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(from_whole->find(key), nullptr);
    ASSERT_NE(from_leading->find(key), nullptr);
    EXPECT_EQ(*canonical::canonical_json(*from_whole->find(key)),
              *canonical::canonical_json(*from_leading->find(key)));
  }
  EXPECT_EQ(from_leading->find("anomaly_count")->text(), "50");
  EXPECT_EQ(from_leading->find("findings_included_count")->text(), "29");
}

TEST_F(CatalogueTest, ConditionWithoutReferenceHasNullReference) {
  QaChainWriter writer = open_writer();
  // A missing reference still writes the governance_record_ref key, with the value null.
  auto r = append_condition_detected(writer, "CR-CRIT-003", "invalid_approval", "critical",
                                     "detail", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(line_of(*r).find("\"governance_record_ref\":null"), std::string::npos);
}

Result<json::Node> append_snapshot(QaChainWriter& writer) {
  return append_environmental_snapshot(writer, "sha256:p", "sha256:c", json::Node::object(),
                                       {"CR-HIGH-003"}, "degraded");
}

// There are four situations: a new chain with build info, a restart on the same file, a fresh file
// whose first record is not a snapshot, and a fresh file without build info.
TEST_F(CatalogueTest, BuildInfoAppearsOnlyInTheSnapshotThatOpensANewChain) {
  // The digest is shaped as "sha256:" followed by 64 hex characters.
  const std::string digest = "sha256:" + std::string(64, 'e');
  {
    QaChainWriter writer = open_writer();
    writer.set_build_info(digest, "GNU 12.2.0");
    auto first = append_snapshot(writer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->find("binary_sha256")->text(), digest);
    EXPECT_EQ(first->find("toolchain_version")->text(), "GNU 12.2.0");
    auto later = append_snapshot(writer);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->find("binary_sha256"), nullptr);
    EXPECT_EQ(later->find("toolchain_version"), nullptr);
  }
  {
    // A restart continues the chain: its first snapshot is not the chain's first record.
    QaChainWriter writer = open_writer();
    writer.set_build_info(digest, "GNU 12.2.0");
    auto r = append_snapshot(writer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->find("binary_sha256"), nullptr);
  }
  {
    // A snapshot that is not the first record of a new chain carries nothing either.
    QaChainWriter writer(dir_.file("other.jsonl"), test_key(), std::nullopt, 1);
    writer.set_build_info(digest, "GNU 12.2.0");
    ASSERT_TRUE(append_backlog_warning(writer, 1, 1).has_value());
    auto r = append_snapshot(writer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->find("toolchain_version"), nullptr);
  }
  {
    // Without build info the opening snapshot has neither key.
    QaChainWriter writer(dir_.file("bare.jsonl"), test_key(), std::nullopt, 1);
    auto r = append_snapshot(writer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->find("binary_sha256"), nullptr);
    EXPECT_EQ(r->find("toolchain_version"), nullptr);
  }
}

TEST_F(CatalogueTest, SnapshotKeepsTheConditionOrder) {
  QaChainWriter writer = open_writer();
  // The conditions must keep the order given, not be sorted, so CR-HIGH-003 stays ahead of the
  // CR-CRIT ones.
  auto r = append_environmental_snapshot(writer, "p", "c", json::Node::object(),
                                         {"CR-HIGH-003", "CR-CRIT-001", "CR-CRIT-005:x"}, "failed");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(
      line_of(*r).find(R"("active_conditions":["CR-HIGH-003","CR-CRIT-001","CR-CRIT-005:x"])"),
      std::string::npos);
}

TEST_F(CatalogueTest, DecisionVerificationWithVeryManyShortFindingsIsRefused) {
  QaChainWriter writer = open_writer();
  std::vector<json::Node> findings;
  // Each "finding" renders as 9 bytes plus a comma, so 400 of them come to about 4000 bytes before
  // the rest of the record. This builder is expected to refuse them, not cut the list.
  for (int i = 0; i < 400; ++i) findings.push_back(json::Node("finding"));
  auto r = append_decision_verification(writer, "sha256:h", "ALLOW", "read_file",
                                        json::Node::array(), false, std::move(findings));
  ASSERT_FALSE(r.has_value());
  // rfind at position 0 checks that the error starts with this prefix; the text after the prefix
  // is not checked.
  EXPECT_EQ(r.error().rfind("QA chain record exceeds 4KB atomic append limit: ", 0), 0u);
  // The refusal takes no sequence number.
  EXPECT_EQ(writer.next_sequence(), 1u);
}

}  // namespace
}  // namespace telmir::qa
