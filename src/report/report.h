#pragma once

// The report: what the two chains say over time, gathered in one streaming pass over each
// chain, and its rendering as one self-contained HTML page (inline CSS and SVG, no script).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "platform/result.h"
#include "report/reduction.h"
#include "spc/spc.h"
#include "verify/verify.h"

namespace telmir::report {

// Where the report reads from (found as telmir finds them).
struct ReportSources {
  std::string repo_root;
  std::string runtime_dir;
  std::vector<std::string> governance_chains;  // segments, oldest first
  std::string qa_chain_path;
  std::string spc_baseline_path;
};

// The verdict of one chain's whole verification, as the verifier gave it.
struct ChainVerdict {
  std::string chain;  // "governance chain", "QA chain"
  std::string path;
  bool ran = false;  // false: the verification could not run (`error` says why)
  bool ok = false;
  std::uint64_t records = 0;
  std::uint64_t problem_count = 0;
  std::vector<std::string> first_problems;
  std::string error;
};

// Check statuses in order of concern; a column shows the worst it saw.
enum class CheckRank : std::uint8_t { kNone = 0, kPass, kNotApplicable, kWarning, kFail };

// One pixel column of the QA chain's timeline.
struct TimeColumn {
  std::uint32_t healthy = 0;
  std::uint32_t unhealthy = 0;
  bool last_unhealthy = false;           // the overall state of the column's last snapshot
  std::vector<std::uint8_t> checks;      // by check index: worst rank | last rank << 4
  std::vector<std::uint8_t> conditions;  // by condition index: kActive | kActiveLast | kRaised
  std::uint64_t verified = 0;
  std::uint64_t all_clear = 0;
  std::uint64_t skipped = 0;
  std::uint64_t backlog = 0;
  std::int64_t anomalies = -1;        // the largest anomaly count of an analysis here
  std::int64_t elements_passed = -1;  // the last element summary here
  std::int64_t elements_checked = -1;

  static constexpr std::uint8_t kActive = 1;      // in a snapshot's active conditions
  static constexpr std::uint8_t kActiveLast = 2;  // in the column's last snapshot
  static constexpr std::uint8_t kRaised = 4;      // a qa_condition_detected record

  bool has_snapshot() const noexcept { return healthy + unhealthy > 0; }
  void merge(const TimeColumn& later);
};

struct ConditionRow {
  std::string code;
  std::string first_seen;  // QA timestamp of the first record naming it
  std::string last_seen;
  std::uint64_t detected = 0;   // qa_condition_detected records
  std::uint64_t snapshots = 0;  // snapshots listing it as active
  bool active_now = false;      // in the last snapshot's active conditions
};

struct FailureEntry {
  std::string timestamp;
  std::uint64_t sequence = 0;
  std::string governance_record_hash;
  std::string tool_name;
  std::string decision_type;
  std::vector<std::string> failures;  // "check: detail"
};

struct SpcChart {
  std::string metric_id;
  std::string metric_name;
  std::string window;
  std::optional<spc::SpcBaseline> baseline;
  ColumnReduction<MinMaxColumn> values;    // the value after each decision, by decision index
  ColumnReduction<MinMaxColumn> findings;  // recorded findings' values, same columns
  std::uint64_t finding_count = 0;
  std::uint64_t above = 0;
  std::uint64_t below = 0;
  std::uint64_t unplaced = 0;  // findings after a decision that is not in the governance chain
  double last_value = 0.0;
};

struct ReportModel {
  ReportSources sources;
  std::vector<ChainVerdict> verdicts;

  // Summary.
  std::uint64_t qa_records = 0;
  std::uint64_t qa_unreadable_lines = 0;
  std::uint64_t qa_bytes = 0;
  std::string first_timestamp;
  std::string last_timestamp;
  std::string head_hash;
  std::uint64_t head_sequence = 0;
  std::vector<std::string> key_ids;  // distinct signing_key_id values, in order met
  std::string binary_sha256;
  std::string toolchain_version;
  std::map<std::string, std::uint64_t> type_counts;

  // Health.
  ColumnReduction<TimeColumn> timeline;
  std::vector<std::string> check_names;  // by check index, sorted when rendered
  std::vector<ConditionRow> conditions;  // by condition index
  std::uint64_t snapshots = 0;
  std::uint64_t unhealthy_snapshots = 0;
  std::string last_overall;
  std::vector<std::string> last_active_conditions;

  // Decision verification.
  std::uint64_t verified = 0;
  std::uint64_t all_clear = 0;
  std::uint64_t skipped = 0;
  std::uint64_t backlog_warnings = 0;
  std::map<std::string, std::uint64_t> failures_by_check;
  std::map<std::string, std::uint64_t> failures_by_condition;
  std::vector<FailureEntry> latest_failures;  // oldest first, at most kLatestFailures
  std::map<std::string, std::uint64_t> skip_reasons;

  // SPC.
  std::uint64_t governance_records = 0;
  std::uint64_t governance_unreadable_lines = 0;
  std::uint64_t decisions = 0;
  bool baseline_file_present = false;
  std::string baseline_error;  // why the file could not be used, when present but unusable
  std::vector<SpcChart> spc;   // one per metric, in id order
  std::uint64_t spc_findings_unknown_metric = 0;

  // Behavioural analysis and element verification: the latest record of each.
  json::Record latest_analysis;
  std::uint64_t analyses = 0;
  json::Record latest_elements;
  std::uint64_t element_runs = 0;
};

inline constexpr std::size_t kLatestFailures = 10;

// "read governance chain", "read QA chain" with bytes done of total.
using Progress =
    std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

// One pass over the governance chain (SPC metric values after each decision), then one over the
// QA chain. A missing governance chain or baseline file leaves those parts empty; an unreadable
// QA chain is an error ("failed to read QA chain {}: {}").
Result<ReportModel> build_report_model(const ReportSources& sources, const Progress& progress = {});

inline constexpr std::size_t kFirstProblems = 5;

// Verifies both chains with the whole-chain verifier and keeps, per chain, its verdict, problem
// count and first problems. A chain whose verification cannot run (its key cannot be loaded, its
// file cannot be read) gets a verdict that says why instead of an error.
std::vector<ChainVerdict> verify_for_report(
    const verify::Options& options, const std::function<void(const verify::Progress&)>& progress);

// The page. `generated_at` is shown as the time of writing.
std::string render_report_html(const ReportModel& model, std::string_view generated_at);

}  // namespace telmir::report
