/*
 * Derives hand-tuning aids for the SPC control limits from the per-decision metric path. The
 * running counters yield the seven values after each decision, suggest_limits picks a stretch of
 * that path and widens the range it saw into limits, and count_outside tells how many findings
 * those limits would have raised. set_limits edits one baseline in memory. read_baseline_file and
 * replace_baseline_file form a read-modify-write pair that keeps the bytes first read, so a file
 * changed in between is not overwritten.
 */
#include "spc/tuning.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "governance/records/records.h"
#include "platform/file_write.h"
#include "platform/fs.h"

namespace telmir::spc {

SpcMetricValues metric_values(const SpcMetrics& metrics) {
  SpcMetricValues out{};
  // Relies on SpcMetrics and SpcMetricValues sharing ascending id order, so index i is the same
  // metric in both.
  for (std::size_t i = 0; i < kMetricCount; ++i) out[i] = metrics[i].value;
  return out;
}

std::vector<SpcMetricValues> metric_path(std::span<const json::Record> decisions) {
  MetricPath path;
  // Each record is dereferenced, so none may be null; entry i covers decisions 0..i because the
  // counters are never reset along the way.
  for (const json::Record& r : decisions) path.add(r->root());
  return path.values();
}

std::optional<std::size_t> metric_index(std::string_view metric_id) {
  const auto& ids = spc_metric_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The position in spc_metric_ids is also the column of that metric in SpcMetricValues.
    if (ids[i] == metric_id) return i;
  }
  return std::nullopt;
}

bool grows_with_decisions(std::string_view metric_id) {
  return metric_id == "SPC-004" || metric_id == "SPC-005" || metric_id == "SPC-006";
}

bool outside_limits(double value, double ucl, double lcl) {
  // A NaN or infinite operand is never outside, the same skip observe_decision makes.
  if (!std::isfinite(value) || !std::isfinite(ucl) || !std::isfinite(lcl)) return false;
  return value > ucl || value < lcl;
}

std::uint64_t count_outside(std::span<const SpcMetricValues> path, std::size_t first,
                            std::size_t metric, double ucl, double lcl) {
  std::uint64_t n = 0;
  // A first at or past path.size() gives 0.
  for (std::size_t i = first; i < path.size(); ++i) {
    if (outside_limits(path[i][metric], ucl, lcl)) ++n;
  }
  return n;
}

namespace {

// Half the room added around [low, high]: never zero, so the limits never have zero width.
double padding(double low, double high, double margin) {
  // Example: low 2, high 4 and margin 0.1 give pad 0.2 and limits [1.8, 4.2].
  double pad = margin * (high - low);
  if (pad > 0 && std::isfinite(pad)) return pad;
  // A zero-width range falls through to here: a constant 5 with margin 0.1 gets pad 0.5 and limits
  // [4.5, 5.5]; an overflowing product also falls through.
  pad = margin * std::max(std::fabs(low), std::fabs(high));
  if (pad > 0 && std::isfinite(pad)) return pad;
  // Only a range pinned at 0 gets here and is padded by the margin itself; a zero margin gives 0
  // and leaves the widening to the nextafter step below.
  return margin > 0 ? margin : 0.0;
}

}  // namespace

std::vector<LimitSuggestion> suggest_limits(std::span<const SpcMetricValues> path,
                                            const SuggestOptions& options) {
  const std::size_t n = path.size();
  std::size_t first = 0;
  if (options.over) {
    // With n = 150: over 30 gives first 120 and over 200 gives first 0; without over,
    // min_decisions 100 gives first 100, and min_decisions of 150 or more gives first 0.
    first = *options.over >= n ? 0 : n - static_cast<std::size_t>(*options.over);
  } else if (options.min_decisions < n) {
    first = static_cast<std::size_t>(options.min_decisions);
  }
  // A negative, NaN or infinite margin is treated as zero.
  const double margin = std::isfinite(options.margin) && options.margin > 0 ? options.margin : 0.0;
  std::vector<LimitSuggestion> out;
  const auto& ids = spc_metric_ids();
  for (std::size_t m = 0; m < kMetricCount; ++m) {
    LimitSuggestion s;
    s.metric_id = std::string(ids[m]);
    // Only marks the suggestion; the range and limits of these metrics are computed the same way
    // as the others.
    s.grows = grows_with_decisions(ids[m]);
    s.first_decision = first;
    s.decisions = n - first;
    for (std::size_t i = first; i < n; ++i) {
      const double v = path[i][m];
      // Non-finite values are skipped, so a stretch holding only NaN leaves has_values false and
      // no limits.
      if (!std::isfinite(v)) continue;
      // -0.0 and 0.0 compare equal; the range keeps the first one met.
      if (!s.has_values) {
        s.low = s.high = v;
        s.has_values = true;
        continue;
      }
      s.low = std::min(s.low, v);
      s.high = std::max(s.high, v);
    }
    if (s.has_values) {
      const double pad = padding(s.low, s.high, margin);
      s.ucl = s.high + pad;
      s.lcl = s.low - pad;
      // A margin of zero on a constant metric still leaves room on both sides.
      if (s.ucl == s.lcl) {
        s.ucl = std::nextafter(s.high, std::numeric_limits<double>::infinity());
        s.lcl = std::nextafter(s.low, -std::numeric_limits<double>::infinity());
      }
      // Counted with the same strict comparison, so a value equal to a limit is not a finding.
      s.findings = count_outside(path, first, m, s.ucl, s.lcl);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> set_limits(SpcBaselines& baselines, std::string_view metric_id, double ucl,
                        double lcl) {
  auto it = baselines.find(metric_id);
  if (it == baselines.end()) {
    return fail(fmt::format("no baseline for {} in the SPC baseline file", metric_id));
  }
  if (!std::isfinite(ucl) || !std::isfinite(lcl)) return fail("limits must be finite numbers");
  // Equal limits are accepted; only ucl strictly below lcl fails. The map changes only after every
  // check passes.
  if (ucl < lcl) return fail(fmt::format("ucl {} is below lcl {}", ucl, lcl));
  it->second.ucl = ucl;
  it->second.lcl = lcl;
  return {};
}

Result<BaselineFile> read_baseline_file(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text)
    return fail(fmt::format("failed to read SPC baseline file {}: {}", path, text.error()));
  auto parsed = parse_baselines(*text);
  if (!parsed) {
    return fail(fmt::format("invalid SPC baseline file {}: {}", path, parsed.error()));
  }
  // The raw text is kept beside the parse for replace_baseline_file's comparison.
  return BaselineFile{path, std::move(*text), std::move(*parsed)};
}

Result<void> replace_baseline_file(const BaselineFile& read, const SpcBaselines& baselines) {
  auto now = platform::read_file(read.path);
  // A file that can no longer be read also counts as changed, and nothing is written.
  if (!now || *now != read.bytes) {
    return fail(
        fmt::format("SPC baseline file {} changed since it was read; nothing written", read.path));
  }
  auto written = platform::replace_file(read.path, render_baselines(baselines), 0666);
  if (!written) {
    return fail(
        fmt::format("failed to write SPC baseline file {}: {}", read.path, written.error()));
  }
  return {};
}

}  // namespace telmir::spc
