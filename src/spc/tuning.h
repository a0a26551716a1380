#pragma once

// Tuning the control limits by hand: the metric values after each decision, limits that hold
// the range a metric actually took, and rewriting the baseline file that telmir reads at start.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "platform/result.h"
#include "spc/spc.h"

namespace telmir::spc {

// The seven values in ascending metric id order, without their ids.
using SpcMetricValues = std::array<double, kMetricCount>;

SpcMetricValues metric_values(const SpcMetrics& metrics);

// The values after each decision, added one decision at a time (for chains read as a stream).
class MetricPath {
 public:
  void add(const json::Value& decision) {
    counters_.add(decision);
    values_.push_back(metric_values(counters_.metrics()));
  }
  const std::vector<SpcMetricValues>& values() const noexcept { return values_; }

 private:
  SpcCounters counters_;
  std::vector<SpcMetricValues> values_;
};

// The values after each decision: entry i holds the metrics over decisions[0..i], as the
// running counts give them (equal to a recomputation over that prefix).
std::vector<SpcMetricValues> metric_path(std::span<const json::Record> decisions);

// Index of a metric id in SpcMetricValues, or nothing for an unknown id.
std::optional<std::size_t> metric_index(std::string_view metric_id);

// Decision throughput, approval velocity and tool diversity count up with the decisions: no
// fixed upper limit holds them for long.
bool grows_with_decisions(std::string_view metric_id);

// The comparison a monitoring state makes: strictly above ucl or strictly below lcl, and only
// when value and limits are finite.
bool outside_limits(double value, double ucl, double lcl);

// Decisions from `first` on whose value of the metric lies outside the limits.
std::uint64_t count_outside(std::span<const SpcMetricValues> path, std::size_t first,
                            std::size_t metric, double ucl, double lcl);

struct SuggestOptions {
  // The last `over` decisions; nothing: all after the first `min_decisions`.
  std::optional<std::uint64_t> over;
  std::uint64_t min_decisions = 100;
  // Added on each side, as a fraction of the range the metric took.
  double margin = 0.10;
};

struct LimitSuggestion {
  std::string metric_id;
  bool grows = false;       // a count that grows with the decisions: no limit is suggested
  bool has_values = false;  // false when the stretch held no finite value
  double low = 0.0;         // the range the metric took over the stretch
  double high = 0.0;
  double ucl = 0.0;
  double lcl = 0.0;
  std::uint64_t first_decision = 0;  // 0-based index of the stretch's first decision
  std::uint64_t decisions = 0;       // length of the stretch
  std::uint64_t findings = 0;        // how many the suggested limits give over the stretch
};

// One suggestion per metric in id order. The limits hold [low, high] widened by
// margin x (high - low) on each side; a range of zero width is widened by the margin of its
// magnitude (or of 1 at zero), so a suggestion never has zero width.
std::vector<LimitSuggestion> suggest_limits(std::span<const SpcMetricValues> path,
                                            const SuggestOptions& options);

// Replaces the limits of one metric, keeping its center line, samples and the rest.
// Errors: "no baseline for {} in the SPC baseline file", "limits must be finite numbers",
// "ucl {} is below lcl {}".
Result<void> set_limits(SpcBaselines& baselines, std::string_view metric_id, double ucl,
                        double lcl);

// The baseline file as it was read: its bytes (to notice a change before writing) and what
// they hold.
struct BaselineFile {
  std::string path;
  std::string bytes;
  SpcBaselines baselines;
};

// Errors: "failed to read SPC baseline file {}: {}", "invalid SPC baseline file {}: {}".
Result<BaselineFile> read_baseline_file(const std::string& path);

// Writes `baselines` in the file's own format in place of the file that was read (temporary
// file, then rename), unless the file changed since: "SPC baseline file {} changed since it was
// read; nothing written". Other errors: "failed to write SPC baseline file {}: {}".
Result<void> replace_baseline_file(const BaselineFile& read, const SpcBaselines& baselines);

}  // namespace telmir::spc
