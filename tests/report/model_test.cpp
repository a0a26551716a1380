// The report's model against the QA chain telmir wrote and the governance chain it read: every
// count agrees with the records, and the SPC values after each decision equal a recomputation
// over each prefix of the decisions.

#include <gtest/gtest.h>

#include <map>

#include "scenario.h"
#include "spc/spc.h"

namespace telmir::testing {
namespace {

// Keeps, in chain order, the governance lines that parse and whose policy_decision is exactly
// "ALLOW" or "DENY". Unparsable lines and other verdicts are dropped, so the prefix recomputation
// below uses the same decision list the model counts.
std::vector<json::Record> decisions_of(Installation& inst) {
  std::vector<json::Record> out;
  for (const std::string& line : inst.chain().lines()) {
    auto r = json::parse(line);
    if (!r) continue;
    auto d = (*r)->root().string_member("policy_decision");
    if (d == "ALLOW" || d == "DENY") out.push_back(*r);
  }
  return out;
}

// Each test runs both scenario cycles, builds the model from the scenario's sources and reads the
// QA chain once. Every assertion then compares the model against the records. A failed ASSERT in
// `SetUp` stops the test before its body runs.
class ReportModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scenario_.run());
    auto model = report::build_report_model(scenario_.sources());
    ASSERT_TRUE(model.has_value()) << model.error();
    model_ = std::move(*model);
    qa_ = read_qa_records(scenario_.inst.qa_chain_path());
  }

  ReportScenario scenario_;
  report::ReportModel model_;
  std::vector<json::Record> qa_;
};

TEST_F(ReportModelTest, CountsEveryRecordTypeAndTheChainsHead) {
  std::map<std::string, std::uint64_t> expected;
  for (const auto& t : event_types(qa_)) ++expected[t];
  EXPECT_EQ(model_.type_counts, expected);
  EXPECT_EQ(model_.qa_records, qa_.size());
  EXPECT_EQ(model_.head_hash, qa_.back()->root().string_member("record_hash").value_or(""));
  // For this chain the last record's sequence must equal the number of records, and the first
  // timestamp must come from the first record.
  EXPECT_EQ(model_.head_sequence, qa_.size());
  EXPECT_EQ(model_.first_timestamp,
            qa_.front()->root().string_member("timestamp_utc").value_or(""));
  EXPECT_FALSE(model_.binary_sha256.empty());
  EXPECT_FALSE(model_.toolchain_version.empty());
  ASSERT_EQ(model_.key_ids.size(), 1u);

  const auto verifications = of_type(qa_, "qa_decision_verification");
  EXPECT_EQ(model_.verified, verifications.size());
  std::uint64_t clear = 0;
  // Every verification record is expected to carry an `all_clear` member; the number of true
  // values must match the model's count.
  for (const auto& v : verifications) clear += v->root().find("all_clear")->as_bool() ? 1 : 0;
  EXPECT_EQ(model_.all_clear, clear);
  // Summing the timeline columns must give the total, so no verification is lost or counted twice
  // between columns.
  std::uint64_t in_columns = 0;
  for (const auto& c : model_.timeline.columns()) in_columns += c.verified;
  EXPECT_EQ(in_columns, model_.verified);
}

TEST_F(ReportModelTest, ShowsTheHealthyStretchAndTheConditionStillActive) {
  const auto snapshots = of_type(qa_, "qa_environmental_snapshot");
  EXPECT_EQ(model_.snapshots, snapshots.size());
  EXPECT_EQ(snapshots.front()->root().string_member("overall"), "healthy");
  EXPECT_EQ(model_.last_overall, "unhealthy");
  const auto row = std::find_if(model_.conditions.begin(), model_.conditions.end(),
                                [](const auto& r) { return r.code == "CR-CRIT-002"; });
  ASSERT_NE(row, model_.conditions.end());
  EXPECT_TRUE(row->active_now);
  EXPECT_GE(row->snapshots, 1u);
  // The condition's first sighting is the last snapshot's timestamp, so CR-CRIT-002 first appeared
  // in the final snapshot and is still active.
  EXPECT_EQ(row->first_seen, snapshots.back()->root().string_member("timestamp_utc").value_or(""));
  // The timeline's first column holds the healthy snapshot, the last one ends unhealthy.
  const auto& cols = model_.timeline.columns();
  ASSERT_FALSE(cols.empty());
  EXPECT_GE(cols.front().healthy, 1u);
  EXPECT_TRUE(cols.back().last_unhealthy);
}

// Column c covers the decision positions from `column_start(c)` up to `column_start(c + 1)`.
// Position i holds the metrics computed over the first i + 1 decisions. For a column covering
// positions 4 to 7, the metrics are recomputed over the first 5, 6, 7 and 8 decisions, and their
// exact minimum and maximum must match. The comparison uses exact equality, not a tolerance.
TEST_F(ReportModelTest, SpcValuesEqualARecomputationOverEveryPrefix) {
  const auto decisions = decisions_of(scenario_.inst);
  ASSERT_EQ(model_.decisions, decisions.size());
  for (std::size_t m = 0; m < spc::kMetricCount; ++m) {
    SCOPED_TRACE(model_.spc[m].metric_id);
    const auto& values = model_.spc[m].values;
    ASSERT_LE(values.columns().size(), values.capacity());
    for (std::size_t c = 0; c < values.columns().size(); ++c) {
      double lo = std::numeric_limits<double>::infinity();
      double hi = -lo;
      const auto from = static_cast<std::size_t>(values.column_start(c));
      // The next column's start can lie past the last decision, so the end is clamped to the
      // decision count.
      const auto to =
          std::min(decisions.size(), static_cast<std::size_t>(values.column_start(c + 1)));
      for (std::size_t i = from; i < to; ++i) {
        const double v =
            spc::compute_spc_metrics(std::span<const json::Record>(decisions.data(), i + 1))[m]
                .value;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      EXPECT_EQ(values.columns()[c].min, lo) << "column " << c;
      EXPECT_EQ(values.columns()[c].max, hi) << "column " << c;
    }
    // Every metric must have a baseline once both cycles have run.
    ASSERT_TRUE(model_.spc[m].baseline.has_value());
  }
}

// Every QA finding must land on its metric's chart. It must be either above or below, never
// unplaced, and the per-column counts must add up to the total. `operator[]` yields 0 for metrics
// without findings. The non-empty check keeps the test from passing with no findings at all.
TEST_F(ReportModelTest, PlacesEveryRecordedSpcFindingOnItsMetricsChart) {
  std::map<std::string, std::uint64_t> expected;
  for (const auto& f : of_type(qa_, "qa_spc_finding")) {
    ++expected[std::string(f->root().string_member("metric_id").value_or(""))];
  }
  ASSERT_FALSE(expected.empty());
  for (const auto& chart : model_.spc) {
    SCOPED_TRACE(chart.metric_id);
    EXPECT_EQ(chart.finding_count, expected[chart.metric_id]);
    EXPECT_EQ(chart.above + chart.below, chart.finding_count);
    EXPECT_EQ(chart.unplaced, 0u);
    std::uint64_t drawn = 0;
    for (const auto& c : chart.findings.columns()) drawn += c.count;
    EXPECT_EQ(drawn, chart.finding_count);
  }
}

TEST_F(ReportModelTest, KeepsTheLatestAnalysisAndElementSummary) {
  const auto analyses = of_type(qa_, "qa_behavioral_analysis");
  const auto elements = of_type(qa_, "qa_element_verification");
  ASSERT_TRUE(model_.latest_analysis && model_.latest_elements);
  EXPECT_EQ(model_.analyses, analyses.size());
  EXPECT_EQ(model_.element_runs, elements.size());
  // Comparing compact serializations checks that the model keeps the last record of each type, not
  // merely one with equal counts.
  EXPECT_EQ(json::write_compact(model_.latest_analysis->root()),
            json::write_compact(analyses.back()->root()));
  EXPECT_EQ(json::write_compact(model_.latest_elements->root()),
            json::write_compact(elements.back()->root()));
  // The element summary must list findings, since the second cycle's decision carries a
  // licence-like token.
  EXPECT_GT(model_.latest_elements->root().find("findings")->items().size(), 0u);
}

// This installation has never run, so its QA chain file is missing. The error must start with the
// fixed prefix and that path, and go on with the system's reason after the colon. The missing
// governance path is not what is reported.
TEST(ReportModel, AMissingQaChainIsAnError) {
  Installation inst;
  report::ReportSources s;
  s.governance_chains = {inst.root() + "/no-such-chain.jsonl"};
  s.qa_chain_path = inst.qa_chain_path();
  s.spc_baseline_path = inst.spc_baseline_path();
  auto model = report::build_report_model(s);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().rfind("failed to read QA chain " + inst.qa_chain_path() + ": ", 0), 0u)
      << model.error();
}

// After one real run, one non-JSON line and one empty line are appended. Only the non-JSON line
// counts as unreadable and as a record, so `qa_records` is one more than the parsed records. The
// head sequence still comes from the last parsable record. A governance segment that does not
// exist adds no records, so the count equals the real chain's lines.
TEST(ReportModel, LinesThatAreNotJsonAreCountedAndSkippedAndAMissingSegmentIsEmpty) {
  Installation inst;
  ASSERT_EQ(run_once(inst.env(), inst.scratch()).status, 0);
  const std::size_t records = read_qa_records(inst.qa_chain_path()).size();
  append_text(inst.qa_chain_path(), "not json\n\n");
  report::ReportSources s;
  s.governance_chains = {inst.root() + "/rotated-away.jsonl", inst.decision_chain_path()};
  s.qa_chain_path = inst.qa_chain_path();
  s.spc_baseline_path = inst.spc_baseline_path();
  auto model = report::build_report_model(s);
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->governance_records, inst.chain().lines().size());
  EXPECT_EQ(model->qa_unreadable_lines, 1u);
  EXPECT_EQ(model->qa_records, records + 1);
  EXPECT_EQ(model->head_sequence, records);
}

}  // namespace
}  // namespace telmir::testing
