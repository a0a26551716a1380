/*
 * Turns findings into JSON and runs one behavioural analysis over a history. The analysis first
 * gathers patterns together with a decision count. If the count is below the configured minimum,
 * it appends a warm-up record and returns no findings. Otherwise it appends one analysis record
 * that holds the full finding count and as many rendered findings as fit, then hands the findings
 * back.
 */
#include <cstddef>
#include <vector>

#include "behavioral/behavioral.h"
#include "behavioral/internal.h"

namespace telmir::behavioral {
// `total` may exceed `shown.evidence.size()`, which lets callers pass a finding that carries only
// its leading evidence. For example, with total 8 only the first kEvidenceShown hashes are listed,
// the total reads 8, and truncated is set.
json::Node finding_json(const BehaviouralFinding& shown, std::size_t total) {
  json::Node evidence = json::Node::array();
  for (std::size_t i = 0; i < shown.evidence.size() && i < kEvidenceShown; ++i) {
    evidence.push(json::Node(shown.evidence[i]));
  }
  json::Node node = json::Node::object();
  node.set("type", json::Node(shown.type));
  node.set("subtype", json::Node(shown.subtype));
  node.set("detail", json::Node(shown.detail));
  node.set("severity", json::Node(shown.severity));
  node.set("evidence_records", std::move(evidence));
  node.set("evidence_records_total", json::Node::from_u64(total));
  // The member is left out entirely, rather than written as false, when nothing was cut.
  if (total > kEvidenceShown) node.set("evidence_records_truncated", true);
  return node;
}

json::Node finding_to_json(const BehaviouralFinding& finding) {
  return finding_json(finding, finding.evidence.size());
}

Result<BehaviouralFindings> run_behavioural_analysis(const config::Config& config,
                                                     std::span<const json::Record> history,
                                                     qa::QaChainWriter& writer) {
  Result<PatternRun> found =
      find_patterns_if_enough(config, history, config.behavioral_min_decisions);
  if (!found) return fail(found.error());
  PatternRun& run = *found;
  // Any failure from the gathering or the append is returned as is, and nothing else is written.
  if (run.decisions < config.behavioral_min_decisions) {
    Result<json::Node> written = qa::append_behavioral_warm_up(
        writer, kAnalysisWindow, run.decisions, config.behavioral_min_decisions);
    if (!written) return fail(written.error());
    return BehaviouralFindings{};
  }
  Result<json::Node> written = qa::append_behavioral_analysis(
      writer, kAnalysisWindow, run.findings.size(),
      // Only the leading findings the record can hold are rendered (there may be hundreds of
      // thousands); the record counts them all.
      qa::findings_within_budget(run.findings.size(),
                                 [&](std::size_t i) { return run.findings.to_json(i); }));
  if (!written) return fail(written.error());
  // The findings still point into `history`'s records, so the caller must keep those records alive
  // for as long as it keeps the findings.
  return std::move(run.findings);
}

}  // namespace telmir::behavioral
