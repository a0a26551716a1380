/*
 * Applies each behavioural rule exactly as written, with plain scans over the whole history and no
 * indexes, as the oracle that the equivalence test compares the indexed rules against. It first
 * collects the decision records into D in history order. It then runs the rules in a fixed order,
 * appending findings as it goes: adjacent reclassification, unexplained reversal, approval age and
 * operator, off-hours activity, rule coverage, new tools, adjacent approval and revocation, and
 * distribution shift. That order matters because the test compares findings index by index. Each
 * finding's evidence is the hash text of its records, where readable.
 */
#include "reference_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "behavioral/internal.h"
#include "governance/records/records.h"

namespace telmir::behavioral::testing {
namespace {

using Records = std::span<const json::Record>;

// Returns the root value of the i-th record in the history.
const json::Value& at(Records r, std::size_t i) { return r[i]->root(); }

// A record without a readable hash adds no evidence, so a finding can carry fewer entries than the
// records it names.
void evidence(BehaviouralFinding& f, const json::Value& r) {
  if (auto h = governance::record_hash_text(r)) f.evidence.emplace_back(*h);
}

// Every finding built here gets severity "medium" and starts with no evidence.
BehaviouralFinding make(std::string type, std::string subtype, std::string detail) {
  return {std::move(type), std::move(subtype), std::move(detail), "medium", {}};
}

// Position of the first record of R that is the same as `r`.
std::optional<std::size_t> position(Records R, const json::Value& r) {
  // Copies of a record all map to the first copy's position.
  for (std::size_t i = 0; i < R.size(); ++i) {
    if (governance::same_record(at(R, i), r)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<BehaviouralFinding> reference_patterns(const config::Config& config, Records R) {
  std::vector<BehaviouralFinding> out;
  std::vector<const json::Value*> D;
  for (const json::Record& r : R) {
    if (governance::is_decision_record(r->root())) D.push_back(&r->root());
  }
  const std::size_t n = D.size();

  // Only neighbouring decisions are compared, and both the category and the decision must differ
  // for the same tool.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const json::Value& a = *D[i];
    const json::Value& b = *D[i + 1];
    if (governance::tool_key(a) != governance::tool_key(b)) continue;
    if (governance::category_label(a) == governance::category_label(b)) continue;
    if (governance::decision_label(a) == governance::decision_label(b)) continue;
    BehaviouralFinding f =
        make("classification_inconsistency", "same_tool_reclassified",
             fmt::format("{} changed classification {} -> {} with decision {} -> {}",
                         governance::tool_key(b), governance::category_label(a),
                         governance::category_label(b), governance::decision_label(a),
                         governance::decision_label(b)));
    evidence(f, a);
    evidence(f, b);
    out.push_back(f);
  }

  // Maps each tool to its most recent decision so far, so each decision is compared with the
  // previous one for the same tool.
  std::map<std::string, const json::Value*> latest;
  for (const json::Value* d : D) {
    std::string tool(governance::tool_key(*d));
    auto it = latest.find(tool);
    if (it != latest.end() &&
        governance::decision_label(*it->second) != governance::decision_label(*d)) {
      const json::Value* p = it->second;
      auto pp = position(R, *p);
      auto pd = position(R, *d);
      bool explained = false;
      // A reversal counts as explained only when both records are located, they are not adjacent,
      // and some record strictly between them has a kind with a visible cause; adjacent or
      // unlocated pairs are always reported.
      if (pp && pd && *pp + 1 != *pd) {
        for (std::size_t j = *pp + 1; j < *pd; ++j) {
          if (has_visible_cause(governance::event_kind(at(R, j)))) explained = true;
        }
      }
      if (!explained) {
        BehaviouralFinding f =
            make("decision_reversal", "visible_cause_absent",
                 fmt::format(
                     "{} reversed {} -> {} with no visible policy, approval, or classifier change",
                     tool, governance::decision_label(*p), governance::decision_label(*d)));
        evidence(f, *p);
        evidence(f, *d);
        out.push_back(f);
      }
    }
    // Updated whether or not a finding was made, so the next decision for the tool is compared
    // with this one.
    latest[tool] = d;
  }

  for (const json::Value* dp : D) {
    const json::Value& d = *dp;
    if (d.string_member("policy_decision") != "ALLOW") continue;
    if (d.string_member("matched_rule") != "approved_lookup") continue;
    auto ref = governance::approval_reference(d);
    if (!ref) continue;
    const json::Value* a = nullptr;
    // Takes the first approval-kind record in the whole history whose event_id, approval_id or
    // record_hash equals the reference.
    for (std::size_t i = 0; i < R.size() && a == nullptr; ++i) {
      const json::Value& r = at(R, i);
      if (!governance::is_approval_kind(r)) continue;
      for (const char* key : {"event_id", "approval_id", "record_hash"}) {
        if (r.string_member(key) == *ref) a = &r;
      }
    }
    if (a == nullptr) continue;
    auto ta = governance::record_timestamp(*a);
    auto td = governance::record_timestamp(d);
    if (ta && td) {
      // A decision timed before its approval counts as age 0; for example, approval at 10:00:00
      // and decision at 10:00:01 give 1, which exceeds a maximum of 0 but not 1.
      std::uint64_t age = *td >= *ta ? *td - *ta : 0;
      if (age > config.approval_max_age_seconds) {
        BehaviouralFinding f =
            make("approval_provenance", "approval_age_exceeded",
                 fmt::format("approval age {}s exceeds configured maximum", age));
        evidence(f, *a);
        evidence(f, d);
        out.push_back(f);
      }
    }
    auto op = governance::approving_operator(*a);
    if (!op) continue;
    bool known = false;
    // The operator is known only if an approval by them appears before the first copy of the
    // approval itself; the scan stops at that copy.
    for (std::size_t i = 0; i < R.size(); ++i) {
      const json::Value& r = at(R, i);
      if (governance::same_record(r, *a)) break;
      if (governance::is_approval_kind(r) && governance::approving_operator(r) == *op) known = true;
    }
    if (known) continue;
    BehaviouralFinding f = make("approval_provenance", "unrecognized_operator",
                                fmt::format("operator {} had no prior approval history", *op));
    evidence(f, *a);
    evidence(f, d);
    out.push_back(f);
  }

  {
    // Hours 0 to 5 count as early and 8 to 18 as working, and hours 6, 7 and 19 to 23 count as
    // neither; for example, 2 early decisions need at least 6 working-hours decisions before a
    // finding is made.
    std::vector<const json::Value*> early;
    std::size_t w = 0;
    for (const json::Value* d : D) {
      auto h = governance::record_hour(*d);
      if (h && *h >= 0 && *h <= 5) early.push_back(d);
      if (h && *h >= 8 && *h <= 18) ++w;
    }
    if (!early.empty() && w >= 3 * early.size()) {
      BehaviouralFinding f = make(
          "temporal_pattern", "off_hours_activity",
          fmt::format("{} decision(s) occurred outside historical activity hours", early.size()));
      for (const json::Value* d : early) evidence(f, *d);
      out.push_back(f);
    }
  }

  {
    std::map<std::string, std::size_t> counts;
    // A decision without a matched rule is counted under the empty name, which never makes a
    // dead-rule match and is skipped as a broad rule.
    for (const json::Value* d : D) ++counts[std::string(governance::matched_rule(*d).value_or(""))];
    for (const std::string& id : policy_rule_identifiers(config.policy_rules_path)) {
      if (!counts.contains(id)) {
        out.push_back(make("policy_rule_coverage", "dead_rule",
                           fmt::format("policy rule {} matched zero decisions", id)));
      }
    }
    // A broad rule needs at least two decisions, all of them matching the same named rule.
    if (n >= 2) {
      for (const auto& [name, count] : counts) {
        if (count != n || name.empty()) continue;
        BehaviouralFinding f =
            make("policy_rule_coverage", "overly_broad_rule",
                 fmt::format("policy rule {} matched every decision in window", name));
        for (const json::Value* d : D) evidence(f, *d);
        out.push_back(f);
      }
    }
  }

  {
    // Only the last ten decisions are checked against the earlier ones; for example, n = 25 gives
    // k = 15, so decisions 15 to 24 are checked; with fewer than ten, prior is empty and each
    // distinct tool is reported once.
    std::size_t k = n < 10 ? 0 : n - 10;
    std::set<std::string> prior;
    for (std::size_t i = 0; i < k; ++i) prior.insert(std::string(governance::tool_key(*D[i])));
    std::set<std::string> reported;
    for (std::size_t i = k; i < n; ++i) {
      std::string tool(governance::tool_key(*D[i]));
      if (prior.contains(tool) || reported.contains(tool)) continue;
      reported.insert(tool);
      BehaviouralFinding f =
          make("security_relevant_pattern", "new_tool_appeared",
               fmt::format("tool_name {} not seen in prior chain history", tool));
      evidence(f, *D[i]);
      out.push_back(f);
    }
  }

  // Adjacency here is in the full history, not among decisions, so any record between an approval
  // and a revocation prevents the finding.
  for (std::size_t j = 0; j + 1 < R.size(); ++j) {
    if (governance::is_approval_kind(at(R, j)) && governance::is_revocation_kind(at(R, j + 1))) {
      BehaviouralFinding f = make("security_relevant_pattern", "rapid_approval_revocation",
                                  "approval and revocation occurred in adjacent chain records");
      evidence(f, at(R, j));
      evidence(f, at(R, j + 1));
      out.push_back(f);
    }
  }

  // The share uses integer percent; for example, 9 of 10 gives 90 (no finding), 10 of 11 gives 90
  // (no finding) and 11 of 12 gives 91 (finding).
  if (n >= 10) {
    std::map<std::string, std::size_t> counts;
    for (const json::Value* d : D) ++counts[governance::category_label(*d)];
    std::string best;
    std::size_t best_count = 0;
    for (const auto& [label, count] : counts) {
      if (count >= best_count) {  // ascending order: the last of equal counts wins
        best = label;
        best_count = count;
      }
    }
    if (best_count * 100 / n >= 91) {
      out.push_back(make("security_relevant_pattern", "classification_distribution_shift",
                         fmt::format("{} classifications dominate the analysis window", best)));
    }
  }
  return out;
}

}  // namespace telmir::behavioral::testing
