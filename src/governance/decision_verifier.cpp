/*
 * Turns queued decision records into verification results and QA chain records. A DecisionVerifier
 * owns its configuration, the queue, the list of raised condition codes and a HistoryIndex kept
 * between passes. verify brings that index up to the given history, then runs the five checks,
 * whose outcomes checks_performed and verification_findings turn into JSON. verify_queue drains
 * the queue: for each decision it writes the verification record, then one condition record per
 * critical failure, then hands the decision to SPC, stopping at the first error.
 */
#include "governance/decision_verifier.h"

#include <algorithm>
#include <utility>

#include "governance/records/records.h"
#include "governance/verifier_checks.h"
#include "governance/verifier_index.h"
#include "qa_chain/qa_chain.h"
#include "spc/spc.h"

namespace telmir::governance {

// Only fail sets failure_; pass leaves it empty, so passed() and failure() depend only on whether
// a failure is present.
CheckOutcome CheckOutcome::fail(std::string_view severity, std::string detail,
                                std::string_view condition_code, std::string_view condition_type) {
  CheckOutcome outcome;
  outcome.failure_ = CheckFailure{std::string(severity), std::move(detail),
                                  std::string(condition_code), std::string(condition_type)};
  return outcome;
}

// One failing outcome of any severity, high as well as critical, makes the result not clear.
bool VerificationResult::all_clear() const noexcept {
  return std::all_of(checks.begin(), checks.end(),
                     [](const NamedCheckOutcome& check) { return check.outcome.passed(); });
}

// A passing check is the bare string "pass" under its name. condition_type is left out of the
// failure object; only verification_findings carries it.
json::Node checks_performed(const VerificationResult& result) {
  json::Node object = json::Node::object();
  for (const NamedCheckOutcome& check : result.checks) {
    const CheckFailure* failed = check.outcome.failure();
    if (failed == nullptr) {
      object.set(std::string(check.name), json::Node(kCheckPass));
      continue;
    }
    json::Node failure = json::Node::object();
    failure.set("status", json::Node(kCheckFail));
    failure.set("severity", json::Node(failed->severity));
    failure.set("detail", json::Node(failed->detail));
    failure.set("condition_id", json::Node(failed->condition_code));
    object.set(std::string(check.name), std::move(failure));
  }
  return object;
}

// Passing checks add nothing, so a result whose five checks all pass gives an empty vector.
std::vector<json::Node> verification_findings(const VerificationResult& result) {
  std::vector<json::Node> findings;
  for (const NamedCheckOutcome& check : result.checks) {
    const CheckFailure* failed = check.outcome.failure();
    if (failed == nullptr) continue;
    json::Node finding = json::Node::object();
    finding.set("check", json::Node(check.name));
    finding.set("severity", json::Node(failed->severity));
    finding.set("detail", json::Node(failed->detail));
    finding.set("condition_id", json::Node(failed->condition_code));
    finding.set("condition_type", json::Node(failed->condition_type));
    findings.push_back(std::move(finding));
  }
  return findings;
}

// config_ is declared before queue_, so it is already set when the capacity is read. The depth is
// clamped to SIZE_MAX before the cast, so a depth larger than size_t can hold becomes SIZE_MAX
// instead of wrapping.
DecisionVerifier::DecisionVerifier(config::Config config)
    : config_(std::move(config)),
      queue_(static_cast<std::size_t>(
          std::min<std::uint64_t>(config_.verification_queue_depth, SIZE_MAX))),
      index_(std::make_unique<HistoryIndex>()) {}

// Defaulted here, not in the header, because unique_ptr<HistoryIndex> needs the complete type to
// destroy, and the header only declares HistoryIndex.
DecisionVerifier::DecisionVerifier(DecisionVerifier&&) noexcept = default;
DecisionVerifier& DecisionVerifier::operator=(DecisionVerifier&&) noexcept = default;
DecisionVerifier::~DecisionVerifier() = default;

// The linear search keeps raised_ free of duplicates and in first-raised order; raising
// "CR-CRIT-002" twice lists it once.
void DecisionVerifier::raise(std::string_view condition_code) {
  if (std::find(raised_.begin(), raised_.end(), condition_code) != raised_.end()) return;
  raised_.emplace_back(condition_code);
}

void DecisionVerifier::index_history(const ChainHistory& history) {
  index_->sync(history.span(), history.generation());
}

VerificationResult DecisionVerifier::verify(const json::Value& record,
                                            const ChainHistory& history) {
  return verify(record, history.span(), history.generation());
}

VerificationResult DecisionVerifier::verify(const json::Value& record,
                                            std::span<const json::Record> history,
                                            std::uint64_t history_generation) {
  // The sync comes first so that every check reads an index that covers exactly this history and
  // generation.
  index_->sync(history, history_generation);

  VerificationResult result;
  // A record without a text record_hash is labelled "unknown", and that label is also what its
  // condition records reference.
  result.record_hash = std::string(record_hash_text(record).value_or("unknown"));
  result.decision = std::string(decision_label(record));
  result.tool = std::string(tool_key(record));
  // This initializer order fixes the order of checks, and with it the member order and findings
  // order written to the QA chain. Only the first three checks use the index.
  result.checks = {{
      {kStructuralIntegrity, check_structural_integrity(record, *index_, config_.signing_key_path)},
      {kClassificationConsistency,
       check_classification_consistency(record, *index_, config_.classification_history)},
      {kApprovalProvenance,
       check_approval_provenance(record, *index_, config_.approval_max_age_seconds)},
      {kNegativeConstraints, check_negative_constraints(record)},
      {kBehavioralBaseline, check_behavioral_baseline()},
  }};
  return result;
}

Result<void> verify_queue(DecisionVerifier& verifier, const ChainHistory& history,
                          spc::SpcState& spc, qa::QaChainWriter& writer) {
  // Runs even when the queue is empty, so that the index follows a history that was reset.
  verifier.index_history(history);
  // pop takes the record off the queue before it is verified, so a failing append below loses that
  // decision.
  while (std::optional<json::Record> record = verifier.queue().pop()) {
    const json::Value& root = (*record)->root();
    VerificationResult result = verifier.verify(root, history);

    Result<json::Node> written = qa::append_decision_verification(
        writer, result.record_hash, result.decision, result.tool, checks_performed(result),
        result.all_clear(), verification_findings(result));
    if (!written) return fail(written.error());

    for (const NamedCheckOutcome& check : result.checks) {
      const CheckFailure* failed = check.outcome.failure();
      // High-severity failures appear only in the verification record's findings; only critical
      // ones are raised and get their own condition record.
      if (failed == nullptr || failed->severity != kSeverityCritical) continue;
      // The code is raised before its record is appended, so it stays listed even when that append
      // fails.
      verifier.raise(failed->condition_code);
      Result<json::Node> condition = qa::append_condition_detected(
          writer, failed->condition_code, failed->condition_type, kSeverityCritical, failed->detail,
          std::string_view(result.record_hash));
      if (!condition) return fail(condition.error());
    }

    // SPC sees the decision only after all of its QA records were written.
    auto observed = spc::observe_decision(spc, *record, writer);
    if (!observed) return fail(observed.error());
  }
  return {};
}

}  // namespace telmir::governance
