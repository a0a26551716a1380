// The ten rules in their six phases, answered from the gathered facts. The results equal those
// of searching the history from its start for every decision. Each rule only notes what it
// found (its kind and the positions it names); the texts are made in finding_texts.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "behavioral/facts.h"
#include "behavioral/internal.h"

namespace telmir::behavioral {
namespace {

// A cause between the first positions of the two records; an empty or inverted range has none.
bool cause_between(const Decision& earlier, const Decision& later) noexcept {
  if (earlier.first_position >= later.first_position ||
      earlier.first_position + 1 == later.first_position) {
    return false;
  }
  return later.causes_before_first > earlier.causes_before_first + (earlier.first_is_cause ? 1 : 0);
}

}  // namespace

// The decisions of the history, and the rules' findings when there are at least `minimum`.
std::uint64_t Analysis::run(const config::Config& config, std::span<const json::Record> history,
                            std::uint64_t minimum) {
  gather(history);
  const std::uint64_t decisions = decisions_.size();
  if (decisions < minimum) return decisions;
  classification_inconsistency();
  decision_reversal();
  approval_provenance(config.approval_max_age_seconds);
  temporal_pattern();
  policy_rule_coverage(config.policy_rules_path);
  new_tools();
  rapid_revocation();
  distribution_shift();
  return decisions;
}

void Analysis::report(FindingKind kind, std::size_t a, std::size_t b, std::uint64_t value) {
  found_.push_back(Found{value, static_cast<Position>(a), static_cast<Position>(b), kind});
}

void Analysis::classification_inconsistency() {
  for (std::size_t i = 0; i + 1 < decisions_.size(); ++i) {
    const Decision& a = decisions_[i];
    const Decision& b = decisions_[i + 1];
    if (a.tool_id != b.tool_id || a.label_id == b.label_id || a.allow == b.allow) continue;
    report(FindingKind::kReclassified, i, i + 1);
  }
}

void Analysis::decision_reversal() {
  std::vector<Position> latest(tools_.size(), kNoIndex);  // tool -> index into decisions
  for (std::size_t i = 0; i < decisions_.size(); ++i) {
    const Decision& d = decisions_[i];
    const Position before = std::exchange(latest[d.tool_id], static_cast<Position>(i));
    if (before == kNoIndex) continue;
    const Decision& p = decisions_[before];
    if (p.allow == d.allow || cause_between(p, d)) continue;
    report(FindingKind::kReversal, before, i);
  }
}

void Analysis::approval_provenance(std::uint64_t max_age) {
  for (const Referencing& ref : referencing_) {
    auto found = approval_by_reference_.find(ref.reference);
    if (found == approval_by_reference_.end()) continue;
    const Approval& approval = approvals_[found->second];
    const std::optional<std::uint64_t> approved_at = approval.approved_at;
    const std::optional<std::uint64_t> decided_at = ref.decided_at;
    if (approved_at && decided_at) {
      std::uint64_t age = *decided_at > *approved_at ? *decided_at - *approved_at : 0;
      if (age > max_age) report(FindingKind::kApprovalAge, found->second, ref.decision, age);
    }

    const std::optional<std::string_view> op = approval.approving_operator;
    if (!op) continue;
    // Known when an approval by the same operator precedes the first record that is the same
    // as this approval.
    auto first = first_approval_by_operator_.find(*op);
    if (first != first_approval_by_operator_.end() && first->second < approval.first_position) {
      continue;
    }
    report(FindingKind::kUnknownOperator, found->second, ref.decision);
  }
}

void Analysis::temporal_pattern() {
  std::uint64_t early = 0;
  std::uint64_t early_hashed = 0;
  std::uint64_t daytime = 0;
  for (const Decision& d : decisions_) {
    if (is_early(d)) {
      ++early;
      if (d.has_hash) ++early_hashed;
    }
    if (d.hour >= 8 && d.hour <= 18) ++daytime;
  }
  if (early == 0 || daytime < 3 * early) return;
  report(FindingKind::kOffHours, early_hashed, 0, early);
}

void Analysis::policy_rule_coverage(const std::string& policy_rules_path) {
  std::vector<std::uint64_t> counts(rules_.size(), 0);
  for (const Decision& d : decisions_) ++counts[d.rule_id];
  for (std::string& id : policy_rule_identifiers(policy_rules_path)) {
    if (rules_.find(id)) continue;
    report(FindingKind::kDeadRule, dead_rules_.size());
    dead_rules_.push_back(std::move(id));
  }
  const std::size_t n = decisions_.size();
  if (n < 2) return;
  std::vector<std::uint32_t> broad;
  for (std::uint32_t r = 0; r < counts.size(); ++r) {
    if (counts[r] == n && !rules_.text(r).empty()) broad.push_back(r);
  }
  std::sort(broad.begin(), broad.end(),
            [&](std::uint32_t x, std::uint32_t y) { return rules_.text(x) < rules_.text(y); });
  for (std::uint32_t r : broad) report(FindingKind::kBroadRule, r);
}

void Analysis::new_tools() {
  const std::size_t n = decisions_.size();
  const std::size_t k = n < 10 ? 0 : n - 10;
  std::vector<char> prior(tools_.size(), 0);
  for (std::size_t i = 0; i < k; ++i) prior[decisions_[i].tool_id] = 1;
  std::vector<char> reported(tools_.size(), 0);
  for (std::size_t i = k; i < n; ++i) {
    const Decision& d = decisions_[i];
    if (prior[d.tool_id] != 0 || std::exchange(reported[d.tool_id], 1) != 0) continue;
    report(FindingKind::kNewTool, i);
  }
}

void Analysis::rapid_revocation() {
  for (std::size_t j = 0; j < revoked_.size(); ++j) report(FindingKind::kRapidRevocation, j);
}

void Analysis::distribution_shift() {
  const std::size_t n = decisions_.size();
  if (n < 10) return;
  std::vector<std::uint64_t> counts(labels_.size(), 0);
  for (const Decision& d : decisions_) ++counts[d.label_id];
  std::optional<std::uint32_t> top;
  std::uint64_t top_count = 0;
  for (std::uint32_t l = 0; l < counts.size(); ++l) {
    const std::uint64_t count = counts[l];
    // Among equal counts the label last in byte order wins.
    if (count > top_count || (count == top_count && top && labels_.text(l) > labels_.text(*top))) {
      top = l;
      top_count = count;
    }
  }
  if (!top || top_count * 100 / n < 91) return;
  report(FindingKind::kDistributionShift, *top);
}

}  // namespace telmir::behavioral
