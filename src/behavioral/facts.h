#pragma once

// The facts an analysis gathers in one pass over a history, and the analysis that holds them:
// the decisions' values in a compact list, the approvals and the decisions that reference one,
// the records that explain a reversal, and what the rules found. The gathering is in facts.cpp,
// the ten rules in rules.cpp, the findings' texts in finding_texts.cpp. Internal to the module.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "behavioral/behavioral.h"
#include "behavioral/tables.h"
#include "config/config.h"
#include "json/value.h"

namespace telmir::behavioral {

// Distinct texts numbered in order of appearance, so that the rules count and compare numbers.
class Names {
 public:
  std::uint32_t id(std::string_view text) {
    auto [it, inserted] = ids_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (inserted) texts_.push_back(text);
    return it->second;
  }
  std::optional<std::uint32_t> find(std::string_view text) const {
    auto it = ids_.find(text);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const noexcept { return texts_.size(); }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<std::string_view> texts_;
};

// Where the first record that is the same as a given one (same-hash rule) stands, and how many
// records that explain a reversal come before it.
struct FirstSame {
  Position position = 0;
  Position causes_before = 0;
  bool is_cause = false;
};

// What the rules read from one decision, kept to 32 bytes: the rules walk this list many times.
struct Decision {
  const json::Value* record;
  std::uint32_t tool_id;
  std::uint32_t label_id;
  std::uint32_t rule_id;
  Position first_position;  // of the first record that is the same
  Position causes_before_first;
  std::int8_t hour;  // -1 when none
  bool allow;        // "ALLOW", else "DENY"
  bool has_hash;
  bool first_is_cause;

  void set_first(const FirstSame& f) noexcept {
    first_position = f.position;
    causes_before_first = f.causes_before;
    first_is_cause = f.is_cause;
  }
  std::string_view value() const { return allow ? "ALLOW" : "DENY"; }
};
static_assert(sizeof(Decision) <= 32);

// An approval record, the position of the first record that is the same, and what the
// provenance rule reads from it.
struct Approval {
  const json::Value* record;
  Position first_position;
  std::optional<std::uint64_t> approved_at;
  std::optional<std::string_view> approving_operator;
};

// An ALLOW on approved_lookup with its approval reference and its record timestamp.
struct Referencing {
  Position decision;
  std::string_view reference;
  std::optional<std::uint64_t> decided_at;
};

// What a finding is, and what its two positions and value name.
enum class FindingKind : std::uint8_t {
  kReclassified,       // a, b: the two decisions
  kReversal,           // a, b: the earlier and the later decision
  kApprovalAge,        // a: the approval, b: the decision, value: the age
  kUnknownOperator,    // a: the approval, b: the decision
  kOffHours,           // value: early decisions, a: those of them with a hash
  kDeadRule,           // a: the rule identifier among dead_rules_
  kBroadRule,          // a: the rule name
  kNewTool,            // a: the decision
  kRapidRevocation,    // a: the pair among revoked_
  kDistributionShift,  // a: the label
};

// A finding as the rules found it; its texts are made when it is asked for.
struct Found {
  std::uint64_t value;
  Position a;
  Position b;
  FindingKind kind;
};

struct RecordMembers;

// The facts of one history gathered in one pass, the rules run over them, and their findings.
class Analysis {
 public:
  Analysis();
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  ~Analysis();

  // The decisions of the history, and the rules' findings when there are at least `minimum`.
  std::uint64_t run(const config::Config& config, std::span<const json::Record> history,
                    std::uint64_t minimum);

  std::size_t size() const noexcept { return found_.size(); }

  // The finding with at most `evidence_limit` of its evidence strings.
  BehaviouralFinding build(std::size_t i, std::size_t evidence_limit) const;

  // The number of evidence strings of the finding, without building them.
  std::size_t evidence_total(std::size_t i, const BehaviouralFinding& shown,
                             std::size_t shown_limit) const;

 private:
  class Texts;  // builds one finding's texts and evidence

  static bool is_early(const Decision& d) noexcept { return d.hour >= 0 && d.hour <= 5; }

  // Gathering (facts.cpp).
  void gather(std::span<const json::Record> history);
  FirstSame cause_count_at(Position position) const;
  Position add_approval(const json::Value& r, const RecordMembers& m, Position position);
  Position add_decision(const json::Value& r, const RecordMembers& m, std::string_view value);
  std::string_view label_of(const json::Value* classification);

  // The ten rules (rules.cpp).
  void report(FindingKind kind, std::size_t a = 0, std::size_t b = 0, std::uint64_t value = 0);
  void classification_inconsistency();
  void decision_reversal();
  void approval_provenance(std::uint64_t max_age);
  void temporal_pattern();
  void policy_rule_coverage(const std::string& policy_rules_path);
  void new_tools();
  void rapid_revocation();
  void distribution_shift();

  std::string_view tool(const Decision& d) const { return tools_.text(d.tool_id); }
  std::string_view label(const Decision& d) const { return labels_.text(d.label_id); }

  BigVector<Decision> decisions_;
  std::uint64_t hashed_decisions_ = 0;
  std::vector<Approval> approvals_;
  std::vector<Referencing> referencing_;
  BigVector<Position> causes_;  // positions of the records that explain a reversal
  std::vector<std::pair<const json::Value*, const json::Value*>> revoked_;  // adjacent pairs
  std::deque<std::string> rendered_labels_;  // labels that are not strings in the record
  Names tools_;
  Names labels_;
  Names rules_;
  std::unordered_map<std::string_view, Position> approval_by_reference_;  // first approval
  std::unordered_map<std::string_view, Position> first_approval_by_operator_;
  std::vector<std::string> dead_rules_;
  std::vector<Found> found_;
};

}  // namespace telmir::behavioral
