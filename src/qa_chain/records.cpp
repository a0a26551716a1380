// The builders of the eight QA record types, and the findings budget of the two types that
// carry a findings list.

#include "qa_chain/records.h"

#include <cmath>
#include <utility>

#include "canonical/canonical.h"
#include "qa_chain/internal.h"

namespace telmir::qa {
namespace {

void set_truncated_findings(json::Node& record, std::vector<json::Node> findings,
                            std::uint64_t offered) {
  // The callback moves each finding out of `findings`, once per index and in order; any finding
  // after the first one that does not fit is never taken.
  std::vector<json::Node> kept = findings_within_budget(
      findings.size(), [&](std::size_t i) { return std::move(findings[i]); });
  // `findings_included_count` counts what was kept, which can be fewer than both `offered` and the
  // number passed in.
  record.set("findings_included_count", json::Node::from_u64(kept.size()));
  // The flag is added only when something was left out; a record that kept everything has no
  // `findings_truncated` key at all, rather than a false one. `offered` may exceed the list (see
  // the count overload below): with 10 anomalies and 3 leading findings that all fit, the count is
  // 3 and the flag is set.
  if (kept.size() < offered) record.set("findings_truncated", true);
  record.set("findings", json::Node::array(std::move(kept)));
}

json::Node text_node(std::string_view text) { return json::Node(std::string(text)); }

}  // namespace

// Estimates the length of the findings array as the two brackets, plus each finding's canonical
// text, plus one comma between neighbours. For example, findings of 10 and 20 bytes cost 2 + 10 =
// 12, then 12 + 20 + 1 = 33.
std::vector<json::Node> findings_within_budget(
    std::size_t count, const std::function<json::Node(std::size_t)>& finding) {
  std::vector<json::Node> kept;
  std::size_t running = 2;  // the brackets
  for (std::size_t i = 0; i < count; ++i) {
    // `finding(i)` is called exactly once for each index up to the stop, so a moving callback is
    // safe here.
    json::Node node = finding(i);
    auto text = canonical::canonical_json(node);
    // A finding that cannot be rendered is dropped without any cost, and the loop goes on to the
    // next one.
    if (!text) continue;
    std::size_t cost = text->size() + (kept.empty() ? 0 : 1);
    // The loop stops at the first finding that overflows instead of trying smaller ones after it,
    // so the kept findings are the leading ones in their given order.
    if (running + cost > kFindingsBudgetBytes) break;
    running += cost;
    kept.push_back(std::move(node));
  }
  return kept;
}

Result<json::Node> append_spc_finding(QaChainWriter& writer, std::string_view metric_id,
                                      std::string_view metric_name, double current_value,
                                      double ucl, double lcl, std::string_view window,
                                      std::string_view status) {
  // Non-finite values are refused before a record is built. This record goes through `append`, so
  // a line over the limit is refused rather than shortened.
  for (double v : {current_value, ucl, lcl}) {
    if (!std::isfinite(v)) return fail("QA numeric fields must be finite");
  }
  json::Node record = new_qa_record(writer, "qa_spc_finding");
  record.set("metric_id", text_node(metric_id));
  record.set("metric_name", text_node(metric_name));
  record.set("current_value", json::Node::from_double(current_value));
  record.set("ucl", json::Node::from_double(ucl));
  record.set("lcl", json::Node::from_double(lcl));
  record.set("window", text_node(window));
  record.set("status", text_node(status));
  return append(writer, std::move(record));
}

Result<json::Node> append_behavioral_warm_up(QaChainWriter& writer,
                                             std::string_view analysis_window,
                                             std::uint64_t decisions_analyzed,
                                             std::uint64_t minimum_required) {
  // During warm-up the record carries a zero count and an empty findings list set directly,
  // bypassing the budget. It therefore has neither `findings_included_count` nor
  // `findings_truncated`.
  json::Node record = new_qa_record(writer, "qa_behavioral_analysis");
  record.set("analysis_window", text_node(analysis_window));
  record.set("anomaly_count", json::Node::from_u64(0));
  record.set("findings", json::Node::array());
  record.set("warm_up", true);
  record.set("decisions_analyzed", json::Node::from_u64(decisions_analyzed));
  record.set("minimum_required", json::Node::from_u64(minimum_required));
  return append(writer, std::move(record));
}

Result<json::Node> append_behavioral_analysis(QaChainWriter& writer,
                                              std::string_view analysis_window,
                                              std::vector<json::Node> findings) {
  // The anomaly count is the list's own length, so the truncation flag appears only when the
  // budget drops findings.
  const std::uint64_t offered = findings.size();
  return append_behavioral_analysis(writer, analysis_window, offered, std::move(findings));
}

Result<json::Node> append_behavioral_analysis(QaChainWriter& writer,
                                              std::string_view analysis_window,
                                              std::uint64_t anomaly_count,
                                              std::vector<json::Node> leading) {
  // `anomaly_count` may be larger than `leading`. In that case the record is flagged as truncated
  // even when every leading finding fits the budget.
  json::Node record = new_qa_record(writer, "qa_behavioral_analysis");
  record.set("analysis_window", text_node(analysis_window));
  record.set("anomaly_count", json::Node::from_u64(anomaly_count));
  set_truncated_findings(record, std::move(leading), anomaly_count);
  return append(writer, std::move(record));
}

Result<json::Node> append_condition_detected(
    QaChainWriter& writer, std::string_view condition_id, std::string_view condition_type,
    std::string_view severity, std::string_view detail,
    std::optional<std::string_view> governance_record_ref) {
  // This builder allows shortening, so a long `detail` or reference is cut to half, with a byte
  // count, until the line fits. Envelope values are never shortened.
  json::Node record = new_qa_record(writer, "qa_condition_detected");
  record.set("condition_id", text_node(condition_id));
  record.set("condition_type", text_node(condition_type));
  record.set("severity", text_node(severity));
  record.set("detail", text_node(detail));
  // An absent reference still writes the key, with a null value, so every record of this type has
  // the same keys.
  record.set("governance_record_ref",
             governance_record_ref ? text_node(*governance_record_ref) : json::Node(nullptr));
  return complete_and_write(writer, std::move(record), true);
}

Result<json::Node> append_element_verification(
    QaChainWriter& writer, std::string_view spec_id, std::uint64_t elements_checked,
    std::uint64_t elements_passed, std::uint64_t elements_flagged, std::uint64_t elements_skipped,
    std::vector<json::Node> findings, json::Node coverage) {
  // Only `findings` is budgeted. `coverage` is added afterwards, whole, and since `append` does
  // not shorten, an oversized coverage object makes the append fail.
  json::Node record = new_qa_record(writer, "qa_element_verification");
  record.set("spec_id", text_node(spec_id));
  record.set("elements_checked", json::Node::from_u64(elements_checked));
  record.set("elements_passed", json::Node::from_u64(elements_passed));
  record.set("elements_flagged", json::Node::from_u64(elements_flagged));
  record.set("elements_skipped", json::Node::from_u64(elements_skipped));
  const std::uint64_t offered = findings.size();
  set_truncated_findings(record, std::move(findings), offered);
  record.set("coverage", std::move(coverage));
  return append(writer, std::move(record));
}

Result<json::Node> append_decision_verification(QaChainWriter& writer,
                                                std::string_view governance_record_hash,
                                                std::string_view decision_type,
                                                std::string_view tool_name,
                                                json::Node checks_performed, bool all_clear,
                                                std::vector<json::Node> findings) {
  // The findings list goes in unbudgeted. Instead, the shortening in `complete_and_write` cuts the
  // longest strings of the record, those inside `findings` and `checks_performed` included, but
  // none of 64 bytes or fewer.
  json::Node record = new_qa_record(writer, "qa_decision_verification");
  record.set("governance_record_hash", text_node(governance_record_hash));
  record.set("decision_type", text_node(decision_type));
  record.set("tool_name", text_node(tool_name));
  record.set("checks_performed", std::move(checks_performed));
  record.set("all_clear", all_clear);
  record.set("findings", json::Node::array(std::move(findings)));
  return complete_and_write(writer, std::move(record), true);
}

Result<json::Node> append_environmental_snapshot(QaChainWriter& writer,
                                                 std::string_view policy_rules_hash,
                                                 std::string_view capability_registry_hash,
                                                 json::Node checks,
                                                 std::vector<std::string> active_conditions,
                                                 std::string_view overall) {
  json::Node record = new_qa_record(writer, "qa_environmental_snapshot");
  record.set("policy_rules_hash", text_node(policy_rules_hash));
  record.set("capability_registry_hash", text_node(capability_registry_hash));
  record.set("checks", std::move(checks));
  std::vector<json::Node> codes;
  codes.reserve(active_conditions.size());
  // Each condition code is moved into a string node, not copied.
  for (auto& code : active_conditions) codes.emplace_back(std::move(code));
  record.set("active_conditions", json::Node::array(std::move(codes)));
  record.set("overall", text_node(overall));
  // Only the record that opens a new chain says which build wrote it.
  if (writer.next_sequence() == 1) {
    // `next_sequence()` is 1 only for a writer that has not yet advanced and whose chain file was
    // missing, had no non-blank line, or ended in a record without a usable sequence. Build fields
    // the writer lacks are left out.
    if (writer.binary_sha256()) record.set("binary_sha256", *writer.binary_sha256());
    if (writer.toolchain_version()) record.set("toolchain_version", *writer.toolchain_version());
  }
  return complete_and_write(writer, std::move(record), true);
}

Result<json::Node> append_backlog_warning(QaChainWriter& writer, std::uint64_t queue_depth,
                                          std::uint64_t queue_capacity) {
  // This record holds only counts and the envelope, so it goes through `append`, which does not
  // shorten.
  json::Node record = new_qa_record(writer, "qa_verification_backlog_warning");
  record.set("queue_depth", json::Node::from_u64(queue_depth));
  record.set("queue_capacity", json::Node::from_u64(queue_capacity));
  return append(writer, std::move(record));
}

Result<json::Node> append_verification_skipped(QaChainWriter& writer,
                                               std::string_view governance_record_hash,
                                               std::string_view reason) {
  // Shortening is allowed here, so a long `reason` or hash is halved until the line fits. If it
  // cannot fit, the record is refused.
  json::Node record = new_qa_record(writer, "qa_decision_verification_skipped");
  record.set("governance_record_hash", text_node(governance_record_hash));
  record.set("reason", text_node(reason));
  return complete_and_write(writer, std::move(record), true);
}

}  // namespace telmir::qa
