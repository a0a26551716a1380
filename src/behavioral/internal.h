#pragma once

// Helpers shared by the module's own files and its tests; not part of the interface.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "behavioral/behavioral.h"

namespace telmir::behavioral {

inline constexpr std::string_view kAnalysisWindow = "1h";
inline constexpr std::string_view kApprovedLookup = "approved_lookup";

// An event kind that explains a decision reversal.
bool has_visible_cause(std::string_view kind);

// Evidence strings shown in a finding's JSON form.
inline constexpr std::size_t kEvidenceShown = 5;

// The JSON form of a finding of which `shown` holds the evidence strings to show (at most
// kEvidenceShown) and `total` is the number of all its evidence strings.
json::Node finding_json(const BehaviouralFinding& shown, std::size_t total);

struct PatternRun {
  std::uint64_t decisions = 0;
  BehaviouralFindings findings;  // empty when the rules did not run
};

// One pass over the history gathers its decisions; the rules run over them only when there are
// at least `minimum`, so that the warm-up check needs no pass of its own. Error: the tables the
// history needs could not be allocated.
Result<PatternRun> find_patterns_if_enough(const config::Config& config,
                                           std::span<const json::Record> history,
                                           std::uint64_t minimum);

// The identifiers of the policy rules file's rules, in file order; nothing when the file cannot
// be read or parsed.
std::vector<std::string> policy_rule_identifiers(const std::string& path);

}  // namespace telmir::behavioral
