// take_snapshot and the operations the run cycle applies to snapshots.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "environment/snapshot_parts.h"
#include "platform/text.h"

namespace telmir::environment {

namespace {

constexpr std::string_view kHealthy = "healthy";
constexpr std::string_view kUnhealthy = "unhealthy";

// A failed digest becomes "error:" followed by its message, the prefix digest_check tests for when
// it fails ENV-001 or ENV-010.
std::string digest_or_error_form(const Result<std::string>& digest) {
  return digest ? *digest : "error:" + digest.error();
}

// A check that is absent counts as not failed.
bool failed(const Checks& checks, const std::string& name) {
  auto found = checks.find(name);
  return found != checks.end() && found->second.status == CheckStatus::kFail;
}

// Warnings, not-applicable outcomes and high-severity failures never count.
bool failed_critically(const EnvCheck& check) {
  return check.status == CheckStatus::kFail && check.severity == kSeverityCritical;
}

void add_once(std::vector<std::string>& codes, std::string_view code) {
  // A linear search keeps each code at the position where it was first added.
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
}

}  // namespace

EnvironmentSnapshot take_snapshot(const config::Config& config) {
  return take_snapshot(config, statvfs_space);
}

EnvironmentSnapshot take_snapshot(const config::Config& config, const FileSystemSpaceQuery& space) {
  EnvironmentSnapshot snapshot;
  // Each file is read once here; checks that look at the same file share what was read.
  snapshot.policy_rules_hash =
      digest_or_error_form(compute_policy_rules_hash(config.policy_rules_path));
  // Read once for two checks: its digest feeds ENV-010 and the fingerprint, and the same bytes are
  // parsed for ENV-011's posture.
  Result<std::string> registry = read_capability_registry(config.capability_registry_path);
  snapshot.capability_registry_hash = digest_or_error_form(registry_digest(registry));
  // Of each chain only its tail is held; ENV-006 reads the governance chain piece by piece. The
  // read memory is kept for the next snapshot on this thread; the bytes are read afresh.
  thread_local ChainBuffer governance_buffer;
  thread_local ChainBuffer qa_buffer;
  // One tail serves ENV-001 and ENV-010, which look back kRecordedValueTail lines, and ENV-004,
  // which looks back tail_records. tail may only be asked for a limit up to the one loaded, so the
  // larger of the two is read.
  const ChainText governance_chain =
      ChainText::load_tail(config.decision_chain_path,
                           std::max(config.tail_records, kRecordedValueTail), governance_buffer);
  const ChainText qa_chain =
      ChainText::load_tail(config.qa_chain_path, config.tail_records, qa_buffer);

  Checks& checks = snapshot.checks;
  checks.emplace("ENV-001", digest_check(snapshot.policy_rules_hash, governance_chain,
                                         "policy_rules_hash", kSeverityCritical));
  checks.emplace("ENV-002", check_governance_signing_key(config.signing_key_path));
  checks.emplace("ENV-003", check_qa_signing_key(config.qa_signing_key_path));
  checks.emplace("ENV-004", chain_tail_check(governance_chain, config.tail_records));
  checks.emplace("ENV-005", chain_tail_check(qa_chain, config.tail_records));
  checks.emplace("ENV-006", check_active_approvals(config.decision_chain_path));
  checks.emplace("ENV-007", check_disk_space(config.runtime_dir, space));
  checks.emplace("ENV-008", check_classifier_source(config.repo_root));
  checks.emplace("ENV-009", check_proxy_process(config.runtime_dir, config.require_proxy_running));
  checks.emplace("ENV-010", digest_check(snapshot.capability_registry_hash, governance_chain,
                                         "capability_registry_hash", kSeverityHigh));
  checks.emplace("ENV-011", posture_check(config.capability_registry_path, registry));

  // Failures of ENV-001, ENV-010 and ENV-011 add their own codes whatever their severity. Each
  // critical failure then also adds a code for its check name, in name order, so a critical
  // ENV-001 failure adds the digest code first and then its check code.
  std::vector<std::string>& conditions = snapshot.active_conditions;
  if (failed(checks, "ENV-001")) add_once(conditions, governance::kPolicyRulesDigestCode);
  if (failed(checks, "ENV-010")) add_once(conditions, governance::kCapabilityRegistryDigestCode);
  if (failed(checks, "ENV-011")) add_once(conditions, governance::kRegistryPostureCode);
  bool any_failure = false;
  for (const auto& [name, check] : checks) {
    if (check.status == CheckStatus::kFail) any_failure = true;
    if (failed_critically(check)) add_once(conditions, governance::critical_check_condition(name));
  }
  // Any failure makes the snapshot unhealthy; warnings and not-applicable outcomes leave it
  // healthy.
  snapshot.overall = std::string(any_failure ? kUnhealthy : kHealthy);
  return snapshot;
}

std::vector<std::string> startup_gate_reasons(const EnvironmentSnapshot& snapshot) {
  std::vector<std::string> reasons;
  for (const auto& [name, check] : snapshot.checks) {
    if (!failed_critically(check)) continue;
    reasons.push_back(fmt::format("{}: {}", name, check.detail ? *check.detail : "failed"));
  }
  return reasons;
}

EnvironmentSnapshot merge_conditions(EnvironmentSnapshot snapshot,
                                     const std::vector<std::string>& codes) {
  for (const std::string& code : codes) add_once(snapshot.active_conditions, code);
  // The verdict only ever moves from healthy to unhealthy, never back.
  if (!snapshot.active_conditions.empty() && snapshot.overall == kHealthy) {
    snapshot.overall = std::string(kUnhealthy);
  }
  return snapshot;
}

std::vector<std::string> union_conditions(const std::vector<std::string>& first,
                                          const std::vector<std::string>& second) {
  std::vector<std::string> result;
  // Order of first appearance: first = [A, B] and second = [B, C] give [A, B, C].
  for (const std::string& code : first) add_once(result, code);
  for (const std::string& code : second) add_once(result, code);
  return result;
}

std::string snapshot_fingerprint(const EnvironmentSnapshot& snapshot) {
  // Conditions are joined with commas inside the fourth field. Each check then adds
  // "|name:Status:detail" in name order, using the title-case status and the detail in optional
  // notation.
  std::string out =
      fmt::format("{}|{}|{}|{}", snapshot.policy_rules_hash, snapshot.capability_registry_hash,
                  snapshot.overall, fmt::join(snapshot.active_conditions, ","));
  for (const auto& [name, check] : snapshot.checks) {
    std::optional<std::string_view> detail;
    if (check.detail) detail = *check.detail;
    fmt::format_to(std::back_inserter(out), "|{}:{}:{}", name, status_title_text(check.status),
                   platform::optional_notation(detail));
  }
  return out;
}

}  // namespace telmir::environment
