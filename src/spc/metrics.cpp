/*
 * Computes seven SPC metrics over governance decision records, either in one pass over a span or
 * incrementally through SpcCounters::add. Both paths end in assemble. In kIds order, the metrics
 * are the ALLOW share, the entropy of the category labels, the share of the most-matched rule, the
 * approval count, the record count, the number of distinct tools and the mean latency. The
 * catalogue gives each metric id a name and a window.
 */
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "governance/records/records.h"
#include "json/number.h"
#include "spc/spc.h"

namespace telmir::spc {
namespace {

constexpr std::array<std::string_view, kMetricCount> kIds = {
    "SPC-001", "SPC-002", "SPC-003", "SPC-004", "SPC-005", "SPC-006", "SPC-007"};

struct CatalogueEntry {
  std::string_view id;
  SpcMetricInfo info;
};
constexpr CatalogueEntry kCatalogue[] = {
    {"SPC-001", {"ALLOW rate", "aggregate"}},
    {"SPC-002", {"Classification entropy", "24h"}},
    {"SPC-003", {"Rule concentration", "24h"}},
    {"SPC-004", {"Approval velocity", "24h"}},
    {"SPC-005", {"Decision throughput", "aggregate"}},
    {"SPC-006", {"Tool diversity", "24h"}},
    {"SPC-007", {"Decision latency", "per-decision"}},
};

std::string_view rule_label(const json::Value& record) {
  // Records without a matched rule all count under "unknown".
  return governance::matched_rule(record).value_or("unknown");
}

bool is_allow(const json::Value& record) {
  return governance::decision_value(record) == std::string_view("ALLOW");
}

bool has_approval_reference(const json::Value& record) {
  return record.find("approval_event_id") != nullptr;
}

// The first present spelling decides; a present non-number gives no latency at all.
std::optional<double> latency_value(const json::Value& record) {
  const json::Value* v = record.find("decision_latency_ms");
  if (v == nullptr) v = record.find("latency_ms");
  // "decision_latency_ms" present but not a number gives no latency, even if "latency_ms" is
  // present too.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return json::parse_double(v->number_text());
}

double entropy(const std::map<std::string, std::size_t, std::less<>>& counts, double d) {
  // Labels in byte order, starting from negative zero: a single label gives -0.0.
  double sum = -0.0;
  for (const auto& [label, c] : counts) {
    const double p = static_cast<double>(c) / d;
    // Entropy in bits; e.g. counts 3 and 1 of 4 give 0.75·0.415 + 0.25·2 ≈ 0.811.
    if (p > 0) sum += (-std::log2(p)) * p;
  }
  return sum;
}

SpcMetrics assemble(std::size_t n, std::size_t allow, double entropy_value, std::size_t max_rule,
                    std::size_t approvals, std::size_t tools, double latency_sum,
                    std::size_t latency_count) {
  // With no records, d is 1: the ratios come out 0, the throughput 1.0, and the latency 0.0 since
  // none was counted.
  const double d = n == 0 ? 1.0 : static_cast<double>(n);
  return {{
      {kIds[0], static_cast<double>(allow) / d},
      {kIds[1], entropy_value},
      {kIds[2], static_cast<double>(max_rule) / d},
      {kIds[3], static_cast<double>(approvals)},
      {kIds[4], d},
      {kIds[5], static_cast<double>(tools)},
      {kIds[6], latency_count == 0 ? 0.0 : latency_sum / static_cast<double>(latency_count)},
  }};
}

template <class Get>
SpcMetrics compute(std::size_t n, Get get) {
  std::size_t allow = 0;
  std::size_t approvals = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_allow(get(i))) ++allow;
    if (has_approval_reference(get(i))) ++approvals;
  }
  std::map<std::string, std::size_t, std::less<>> categories;
  std::map<std::string, std::size_t, std::less<>> rules;
  std::set<std::string, std::less<>> tools;
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& r = get(i);
    ++categories[governance::category_label(r)];
    ++rules[std::string(rule_label(r))];
    tools.emplace(governance::tool_key(r));
  }
  std::size_t max_rule = 0;
  for (const auto& [label, c] : rules) max_rule = std::max(max_rule, c);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto l = latency_value(get(i))) latencies.push_back(*l);
  }
  double sum = -0.0;
  for (double l : latencies) sum += l;
  const double d = n == 0 ? 1.0 : static_cast<double>(n);
  return assemble(n, allow, entropy(categories, d), max_rule, approvals, tools.size(), sum,
                  latencies.size());
}

}  // namespace

const std::array<std::string_view, kMetricCount>& spc_metric_ids() { return kIds; }

SpcMetricInfo spc_metric_info(std::string_view metric_id) {
  for (const auto& e : kCatalogue) {
    if (e.id == metric_id) return e.info;
  }
  // An unknown id gets a default-constructed info.
  return {};
}

SpcMetrics compute_spc_metrics(std::span<const json::Record> records) {
  return compute(records.size(),
                 [&](std::size_t i) -> const json::Value& { return records[i]->root(); });
}

SpcMetrics compute_spc_metrics(std::span<const json::Value> records) {
  return compute(records.size(), [&](std::size_t i) -> const json::Value& { return records[i]; });
}

void SpcCounters::add(const json::Value& record) {
  ++count_;
  if (is_allow(record)) ++allow_count_;
  if (has_approval_reference(record)) ++approval_count_;
  const std::string category = governance::category_label(record);
  if (auto it = category_counts_.find(category); it != category_counts_.end()) {
    ++it->second;
  } else {
    category_counts_.emplace(category, 1);
  }
  const std::string_view rule = rule_label(record);
  auto it = rule_counts_.find(rule);
  if (it == rule_counts_.end()) it = rule_counts_.emplace(std::string(rule), 0).first;
  // Tracking the maximum as each count rises gives the same value as compute's final scan over the
  // rule counts.
  max_rule_count_ = std::max(max_rule_count_, ++it->second);
  const std::string_view tool = governance::tool_key(record);
  if (tools_.find(tool) == tools_.end()) tools_.emplace(tool);
  // Added in record order, as the full computation does, so the sum is the same double.
  if (auto l = latency_value(record)) {
    latency_sum_ += *l;
    ++latency_count_;
  }
}

SpcMetrics SpcCounters::metrics() const {
  const double d = count_ == 0 ? 1.0 : static_cast<double>(count_);
  // The entropy is recomputed from the category counts on every call.
  return assemble(count_, allow_count_, entropy(category_counts_, d), max_rule_count_,
                  approval_count_, tools_.size(), latency_sum_, latency_count_);
}

}  // namespace telmir::spc
