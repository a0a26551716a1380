// The texts and evidence of a finding, made from what the rules noted when the finding is asked
// for: its type, subtype, detail and the record hashes that show it.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "behavioral/facts.h"
#include "behavioral/internal.h"
#include "governance/records/conditions.h"
#include "governance/records/records.h"

namespace telmir::behavioral {

// One finding being built, with at most `evidence_limit` of its evidence strings.
class Analysis::Texts {
 public:
  // Every finding built here starts at medium severity, and no case below changes it.
  Texts(const Analysis& analysis, std::size_t evidence_limit)
      : a_(analysis), limit_(evidence_limit) {
    out_.severity = governance::kSeverityMedium;
  }

  // The positions a and b index whichever list the kind names, such as decisions_, approvals_,
  // revoked_ or the rule and label names. out_ is moved out at the end, so each Texts object
  // serves a single build; Analysis::build makes a fresh one per call.
  BehaviouralFinding build(const Found& f) {
    switch (f.kind) {
      case FindingKind::kReclassified:
        reclassified(a_.decisions_[f.a], a_.decisions_[f.b]);
        break;
      case FindingKind::kReversal:
        reversal(a_.decisions_[f.a], a_.decisions_[f.b]);
        break;
      case FindingKind::kApprovalAge:
        set("approval_provenance", "approval_age_exceeded",
            fmt::format("approval age {}s exceeds configured maximum", f.value));
        // The approval's hash goes first, so when the limit is one only the approval is shown. A
        // missing approval hash is skipped inside evidence().
        evidence(governance::record_hash_text(*a_.approvals_[f.a].record));
        decision_evidence(a_.decisions_[f.b]);
        break;
      case FindingKind::kUnknownOperator:
        unknown_operator(a_.approvals_[f.a], a_.decisions_[f.b]);
        break;
      case FindingKind::kOffHours:
        off_hours(f);
        break;
      case FindingKind::kDeadRule:
        set("policy_rule_coverage", "dead_rule",
            fmt::format("policy rule {} matched zero decisions", a_.dead_rules_[f.a]));
        break;
      case FindingKind::kBroadRule:
        broad_rule(f);
        break;
      case FindingKind::kNewTool:
        new_tool(a_.decisions_[f.a]);
        break;
      case FindingKind::kRapidRevocation:
        rapid_revocation(a_.revoked_[f.a]);
        break;
      case FindingKind::kDistributionShift:
        set("security_relevant_pattern", "classification_distribution_shift",
            fmt::format("{} classifications dominate the analysis window", a_.labels_.text(f.a)));
        break;
    }
    return std::move(out_);
  }

 private:
  // The detail is taken by value and moved in, so the formatted string is not copied again.
  void set(std::string_view type, std::string_view subtype, std::string detail) {
    out_.type = type;
    out_.subtype = subtype;
    out_.detail = std::move(detail);
  }
  // Drops hashes that are absent and any hash past limit_. For example, with limit_ 1 a reversal
  // keeps only the earlier decision's hash.
  void evidence(std::optional<std::string_view> hash) {
    if (hash && out_.evidence.size() < limit_) out_.evidence.emplace_back(*hash);
  }
  // has_hash was set during gathering when record_hash was a string, so decisions without one add
  // nothing and use no evidence slot.
  void decision_evidence(const Decision& d) {
    if (d.has_hash) evidence(governance::record_hash_text(*d.record));
  }

  void reclassified(const Decision& a, const Decision& b) {
    set("classification_inconsistency", "same_tool_reclassified",
        fmt::format("{} changed classification {} -> {} with decision {} -> {}", a_.tool(b),
                    a_.label(a), a_.label(b), a.value(), b.value()));
    decision_evidence(a);
    decision_evidence(b);
  }

  void reversal(const Decision& p, const Decision& d) {
    set("decision_reversal", "visible_cause_absent",
        fmt::format("{} reversed {} -> {} with no visible policy, approval, or classifier "
                    "change",
                    a_.tool(d), p.value(), d.value()));
    decision_evidence(p);
    decision_evidence(d);
  }

  void unknown_operator(const Approval& approval, const Decision& d) {
    set("approval_provenance", "unrecognized_operator",
        fmt::format("operator {} had no prior approval history",
                    approval.approving_operator.value_or("")));
    evidence(governance::record_hash_text(*approval.record));
    decision_evidence(d);
  }

  void off_hours(const Found& f) {
    set("temporal_pattern", "off_hours_activity",
        fmt::format("{} decision(s) occurred outside historical activity hours", f.value));
    // f.a counts the early decisions that have a hash, which is exactly how many strings this loop
    // can add. Reserving min(f.a, limit_) therefore never asks for room that stays unused.
    out_.evidence.reserve(std::min<std::size_t>(f.a, limit_));
    for (const Decision& d : a_.decisions_) {
      // The walk stops once the limit is reached, so a limit of 5 reads decisions only up to the
      // fifth hashed early one.
      if (out_.evidence.size() >= limit_) break;
      if (is_early(d)) decision_evidence(d);
    }
  }

  void broad_rule(const Found& f) {
    set("policy_rule_coverage", "overly_broad_rule",
        fmt::format("policy rule {} matched every decision in window", a_.rules_.text(f.a)));
    // hashed_decisions_ counts every hashed decision, and this loop can add one string for each of
    // them, so the reserve matches the most it can add.
    out_.evidence.reserve(std::min<std::size_t>(a_.hashed_decisions_, limit_));
    for (const Decision& d : a_.decisions_) {
      if (out_.evidence.size() >= limit_) break;
      decision_evidence(d);
    }
  }

  void new_tool(const Decision& d) {
    set("security_relevant_pattern", "new_tool_appeared",
        fmt::format("tool_name {} not seen in prior chain history", a_.tool(d)));
    decision_evidence(d);
  }

  void rapid_revocation(const std::pair<const json::Value*, const json::Value*>& pair) {
    set("security_relevant_pattern", "rapid_approval_revocation",
        "approval and revocation occurred in adjacent chain records");
    // The pair holds the approval first and then the revocation that followed it, which is the
    // order they were found while gathering.
    evidence(governance::record_hash_text(*pair.first));
    evidence(governance::record_hash_text(*pair.second));
  }

  const Analysis& a_;
  std::size_t limit_;
  BehaviouralFinding out_;
};

BehaviouralFinding Analysis::build(std::size_t i, std::size_t evidence_limit) const {
  return Texts(*this, evidence_limit).build(found_[i]);
}

std::size_t Analysis::evidence_total(std::size_t i, const BehaviouralFinding& shown,
                                     std::size_t shown_limit) const {
  // Off-hours and broad-rule totals were counted during gathering, so they are returned without
  // walking the decisions.
  const Found& f = found_[i];
  if (f.kind == FindingKind::kOffHours) return f.a;
  if (f.kind == FindingKind::kBroadRule) return hashed_decisions_;
  // Every other finding names two records at most.
  if (shown.evidence.size() < shown_limit) return shown.evidence.size();
  return build(i, std::numeric_limits<std::size_t>::max()).evidence.size();
}

}  // namespace telmir::behavioral
