#pragma once

// The builders of the QA chain's eight record types, and the findings budget that the two
// record types with a findings list share with their producers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "platform/result.h"
#include "qa_chain/writer.h"

namespace telmir::qa {

// Budget for the canonical text of a truncated findings array.
inline constexpr std::size_t kFindingsBudgetBytes = 3000;

// The findings a record holds out of `count`: the longest prefix whose canonical array text
// stays within the findings budget, a finding that cannot be rendered being dropped and the
// next one tried. `finding(i)` makes the i-th; none after the first that does not fit is made.
std::vector<json::Node> findings_within_budget(
    std::size_t count, const std::function<json::Node(std::size_t)>& finding);

// qa_spc_finding. Error "QA numeric fields must be finite" for a NaN or infinite number.
Result<json::Node> append_spc_finding(QaChainWriter& writer, std::string_view metric_id,
                                      std::string_view metric_name, double current_value,
                                      double ucl, double lcl, std::string_view window,
                                      std::string_view status);

// qa_behavioral_analysis while too few decisions are available.
Result<json::Node> append_behavioral_warm_up(QaChainWriter& writer,
                                             std::string_view analysis_window,
                                             std::uint64_t decisions_analyzed,
                                             std::uint64_t minimum_required);

// qa_behavioral_analysis with its findings, cut to the findings budget.
Result<json::Node> append_behavioral_analysis(QaChainWriter& writer,
                                              std::string_view analysis_window,
                                              std::vector<json::Node> findings);

// The same for a list of `anomaly_count` findings too long to hand over whole: `leading` holds
// its first findings, at least as many as fit the budget; the record is the one the whole list
// would give.
Result<json::Node> append_behavioral_analysis(QaChainWriter& writer,
                                              std::string_view analysis_window,
                                              std::uint64_t anomaly_count,
                                              std::vector<json::Node> leading);

// qa_condition_detected; `governance_record_ref` is written as null when absent.
Result<json::Node> append_condition_detected(QaChainWriter& writer, std::string_view condition_id,
                                             std::string_view condition_type,
                                             std::string_view severity, std::string_view detail,
                                             std::optional<std::string_view> governance_record_ref);

// qa_element_verification with its findings, cut to the findings budget.
Result<json::Node> append_element_verification(
    QaChainWriter& writer, std::string_view spec_id, std::uint64_t elements_checked,
    std::uint64_t elements_passed, std::uint64_t elements_flagged, std::uint64_t elements_skipped,
    std::vector<json::Node> findings, json::Node coverage);

// qa_decision_verification; findings are written in full.
Result<json::Node> append_decision_verification(QaChainWriter& writer,
                                                std::string_view governance_record_hash,
                                                std::string_view decision_type,
                                                std::string_view tool_name,
                                                json::Node checks_performed, bool all_clear,
                                                std::vector<json::Node> findings);

// qa_environmental_snapshot; the chain's first record also carries the writer's build info.
Result<json::Node> append_environmental_snapshot(QaChainWriter& writer,
                                                 std::string_view policy_rules_hash,
                                                 std::string_view capability_registry_hash,
                                                 json::Node checks,
                                                 std::vector<std::string> active_conditions,
                                                 std::string_view overall);

// qa_verification_backlog_warning.
Result<json::Node> append_backlog_warning(QaChainWriter& writer, std::uint64_t queue_depth,
                                          std::uint64_t queue_capacity);

// qa_decision_verification_skipped.
Result<json::Node> append_verification_skipped(QaChainWriter& writer,
                                               std::string_view governance_record_hash,
                                               std::string_view reason);

}  // namespace telmir::qa
