/*
 * Implements the decision checks, each returning a pass or a failure that carries a severity,
 * detail text, code and type. Structural integrity compares a freshly computed record hash with
 * the stored one, then the prev_record_hash link against the entry before the record's indexed
 * position, then the signature. The other checks read only the record and the HistoryIndex. The
 * anonymous helpers fix the code and type of critical failures and turn a signature fault into its
 * detail text.
 */
#include "governance/verifier_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "canonical/preimage.h"
#include "governance/records/records.h"
#include "governance/records/signature.h"
#include "key/key.h"
#include "platform/text.h"

namespace telmir::governance {

namespace {

CheckOutcome environment_critical(std::string detail) {
  return CheckOutcome::fail(kSeverityCritical, std::move(detail), kEnvironmentCriticalCode,
                            kEnvironmentCriticalType);
}

CheckOutcome invalid_signature(std::string detail) {
  return CheckOutcome::fail(kSeverityCritical, std::move(detail), kInvalidSignatureCode,
                            kInvalidSignatureType);
}

CheckOutcome invalid_approval(std::string detail) {
  return CheckOutcome::fail(kSeverityCritical, std::move(detail), kInvalidApprovalCode,
                            kInvalidApprovalType);
}

// The detail of a signature failure: the failing step and its own message.
std::string signature_detail(const SignatureProblem& problem) {
  // A kPreimage fault passes the preimage builder's message unchanged; each of the other faults
  // prefixes its message with the step that failed.
  switch (problem.fault) {
    case SignatureFault::kEncoding:
      return fmt::format("invalid signature base64url: {}", problem.reason);
    case SignatureFault::kBytes:
      return fmt::format("invalid Ed25519 signature bytes: {}", problem.reason);
    case SignatureFault::kPreimage:
      return problem.reason;
    case SignatureFault::kMismatch:
      return fmt::format("signature verification failed: {}", problem.reason);
  }
  return problem.reason;
}

CheckOutcome check_signature(const json::Value& record, std::string_view signature,
                             const std::string& key_path) {
  // The key file is loaded on every call, and a load failure is reported as an invalid signature
  // carrying the loader's message.
  Result<key::PublicKey> key = key::load_governance_verifying_key(key_path);
  if (!key) return invalid_signature(key.error());
  if (std::optional<SignatureProblem> problem = record_signature_problem(record, signature, *key)) {
    return invalid_signature(signature_detail(*problem));
  }
  return CheckOutcome::pass();
}

}  // namespace

CheckOutcome check_structural_integrity(const json::Value& record, const HistoryIndex& index,
                                        const std::optional<std::string>& signing_key_path) {
  Result<std::string> computed = canonical::record_hash(record);
  if (!computed) return environment_critical(computed.error());

  std::optional<std::string_view> stored = record_hash_text(record);
  // An absent or non-text stored hash compares unequal to the computed text, so it fails here as
  // well.
  if (stored != std::string_view(*computed)) {
    return environment_critical(fmt::format("record_hash mismatch: expected {}, got {}", *computed,
                                            platform::optional_notation(stored)));
  }

  // A record not found in the index skips the linkage step. For a record at position 3, the
  // expected value is the text record_hash of entry 2. At position 0 nothing is expected, so any
  // text prev_record_hash there fails.
  if (std::optional<std::size_t> position = index.position_of(record)) {
    std::optional<std::string_view> expected;
    if (*position > 0) expected = record_hash_text(index.at(*position - 1));
    std::optional<std::string_view> actual = record.string_member("prev_record_hash");
    if (expected != actual) {
      return environment_critical(fmt::format("prev_record_hash mismatch: expected {}, got {}",
                                              platform::optional_notation(expected),
                                              platform::optional_notation(actual)));
    }
  }

  // An unsigned record, or one checked without a configured key, is not a failure here.
  std::optional<std::string_view> signature = record.string_member("signature");
  if (!signature || signature->empty() || !signing_key_path) return CheckOutcome::pass();
  return check_signature(record, *signature, *signing_key_path);
}

CheckOutcome check_classification_consistency(const json::Value& record, const HistoryIndex& index,
                                              std::uint64_t history_depth) {
  std::optional<std::size_t> position = index.position_of(record);
  // With no indexed position, or at position 0, there is no earlier decision to compare against.
  if (!position || *position == 0) return CheckOutcome::pass();
  const std::size_t p = *position;

  const std::string_view tool = tool_key(record);
  // Positions are appended in history order, so each tool's list is ascending and lower_bound
  // finds the first candidate at or after p.
  std::span<const std::size_t> candidates = index.decision_positions(tool);
  // Candidates lie strictly before p; they are walked newest first.
  auto end = std::lower_bound(candidates.begin(), candidates.end(), p);
  const std::string label = category_label_or_tier(record);
  std::uint64_t examined = 0;
  // Example: with candidates {2, 5, 9} and p = 7, end points at 9, so the loop compares 5 and then
  // 2.
  for (auto it = end; it != candidates.begin();) {
    --it;
    const std::size_t c = *it;
    std::string earlier = category_label_or_tier(index.at(c));
    // A differing label is excused only by a configuration change strictly between the candidate
    // and the record; an excused difference does not stop the walk.
    if (earlier != label && !index.configuration_change_between(c, p)) {
      return CheckOutcome::fail(
          kSeverityHigh,
          fmt::format("classification changed for {}: {} -> {}", tool, earlier, label),
          kClassificationAnomalyCode, kClassificationAnomalyType);
    }
    // The count rises after every comparison, excused or not, so a history_depth of 2 compares the
    // two newest earlier decisions.
    if (++examined == history_depth) break;
  }
  return CheckOutcome::pass();
}

CheckOutcome check_approval_provenance(const json::Value& record, const HistoryIndex& index,
                                       std::uint64_t max_age_seconds) {
  std::optional<std::string_view> reference = approval_reference(record);
  if (!reference) {
    if (matched_rule(record) == std::string_view("approved_lookup")) {
      return invalid_approval(
          "decision used approval override but did not reference an approval event");
    }
    return CheckOutcome::pass();
  }

  std::optional<std::size_t> approval = index.first_approval(*reference);
  if (!approval) {
    return invalid_approval(fmt::format("approval {} not found in chain history", *reference));
  }
  std::optional<std::size_t> revocation = index.last_revocation(*reference);
  // Only a revocation indexed after the approval's position counts, and among several revocations
  // the latest is the one compared.
  if (revocation && *revocation > *approval) {
    return invalid_approval(
        fmt::format("approval {} was revoked before decision verification", *reference));
  }

  if (max_age_seconds == 0) return CheckOutcome::pass();
  std::optional<std::uint64_t> approved_at = record_timestamp(index.at(*approval));
  std::optional<std::uint64_t> decided_at = record_timestamp(record);
  // When either timestamp is absent or does not parse, the age limit is skipped instead of
  // failing.
  if (!approved_at || !decided_at) return CheckOutcome::pass();
  // A decision timed before its approval has age 0. Example: approved at 1000 and decided at 1400
  // gives age 400, which fails a limit of 300 but passes a limit of 400.
  const std::uint64_t age = *decided_at > *approved_at ? *decided_at - *approved_at : 0;
  if (age > max_age_seconds) {
    return CheckOutcome::fail(kSeverityCritical,
                              fmt::format("approval {} exceeded maximum age: {}s", *reference, age),
                              kSessionExpiryCode, kSessionExpiryType);
  }
  return CheckOutcome::pass();
}

CheckOutcome check_negative_constraints(const json::Value& record) {
  if (decision_value(record) != std::string_view("ALLOW")) {
    return CheckOutcome::pass();
  }
  const json::Value* classification = record.find("classification");
  const json::Value* match =
      classification != nullptr ? classification->find("negative_constraint_match") : nullptr;
  // A match is JSON true in classification.negative_constraint_match, or any text in a top-level
  // matched_negative_constraint; a false flag or a non-text field counts as no match.
  const bool matched = (match != nullptr && match->is_bool() && match->as_bool()) ||
                       record.string_member("matched_negative_constraint").has_value();
  if (!matched) return CheckOutcome::pass();
  return CheckOutcome::fail(kSeverityCritical,
                            "ALLOW decision matched a declared negative constraint",
                            kNegativeConstraintCode, kNegativeConstraintType);
}

CheckOutcome check_behavioral_baseline() { return CheckOutcome::pass(); }

}  // namespace telmir::governance
