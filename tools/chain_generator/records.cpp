// Record makers: the decision, approval, revocation and configuration-change records the proxy
// writes, before they are sealed.

#include <fmt/format.h>

#include "canonical/canonical.h"
#include "chain_generator/chain_generator.h"

namespace telmir::chaingen {

// Builds the decision object field by field; each optional spec field is left out of the record
// when it is absent.
json::Node make_decision(const DecisionSpec& spec) {
  json::Node r = json::Node::object();
  r.set("record_type", spec.record_type);
  r.set("timestamp_utc", spec.timestamp_utc);
  r.set("session_id", spec.session_id);
  r.set("request_id", spec.request_id);
  // The process id is stored as a number, not as text.
  r.set("process_id", json::Node::from_u64(spec.process_id));
  r.set("policy_decision", spec.policy_decision);
  r.set("original_tool", spec.tool);
  json::Node classification = json::Node::object();
  classification.set("category", spec.category);
  classification.set("action_type", spec.action_type);
  classification.set("confidence_tier", spec.confidence_tier);
  classification.set("negative_constraint_match", spec.negative_constraint_match);
  r.set("classification", std::move(classification));
  if (spec.matched_rule) r.set("matched_rule", *spec.matched_rule);
  if (spec.matched_negative_constraint) {
    r.set("matched_negative_constraint", *spec.matched_negative_constraint);
  }
  if (spec.approval_event_id) r.set("approval_event_id", *spec.approval_event_id);
  // The latency keeps the exact text it was given, so "17.4" is not reformatted.
  if (spec.latency_ms) r.set("decision_latency_ms", json::Node::number_text(*spec.latency_ms));
  json::Node reasons = json::Node::array();
  json::Node reason = json::Node::object();
  // With no matched rule the reason code falls back to "default"; the message says "rule matched"
  // only for ALLOW and "request refused" for any other decision.
  reason.set("code", spec.matched_rule ? *spec.matched_rule : std::string("default"));
  reason.set("message", spec.policy_decision == "ALLOW" ? "rule matched" : "request refused");
  reasons.push(std::move(reason));
  r.set("policy_reasons", std::move(reasons));
  json::Node args = json::Node::object();
  // Both paths come from the request id, so req-7 gives /srv/workspace/req-7 in each.
  args.set("path", "/srv/workspace/" + spec.request_id);
  args.set("canonical_path", "/srv/workspace/" + spec.request_id);
  r.set("tool_args_redacted", std::move(args));
  if (spec.policy_rules_hash) r.set("policy_rules_hash", *spec.policy_rules_hash);
  if (spec.capability_registry_hash) {
    r.set("capability_registry_hash", *spec.capability_registry_hash);
  }
  return r;
}

// Builds an approval event; approval_id is added only when one is given.
json::Node make_approval(std::string event_id, std::string operator_name, std::string timestamp_utc,
                         std::optional<std::string> approval_id) {
  json::Node r = json::Node::object();
  r.set("event_type", "opaque_artifact_approval");
  r.set("event_id", std::move(event_id));
  if (approval_id) r.set("approval_id", *approval_id);
  r.set("timestamp_utc", std::move(timestamp_utc));
  r.set("operator", std::move(operator_name));
  // event_id has already been moved into the record, so the digest reads it back from there.
  r.set("artifact_sha256", canonical::sha256_digest(r.find("event_id")->text()));
  return r;
}

// A revocation names the approval event it withdraws and carries no artifact digest.
json::Node make_revocation(std::string event_id, std::string approval_event_id,
                           std::string operator_name, std::string timestamp_utc) {
  json::Node r = json::Node::object();
  r.set("event_type", "opaque_artifact_revocation");
  r.set("event_id", std::move(event_id));
  r.set("approval_event_id", std::move(approval_event_id));
  r.set("timestamp_utc", std::move(timestamp_utc));
  r.set("operator", std::move(operator_name));
  return r;
}

// A configuration event; either digest is left out when it is absent.
json::Node make_config_change(std::string event_type, std::string timestamp_utc,
                              std::optional<std::string> policy_rules_hash,
                              std::optional<std::string> capability_registry_hash) {
  json::Node r = json::Node::object();
  r.set("event_type", std::move(event_type));
  r.set("timestamp_utc", std::move(timestamp_utc));
  if (policy_rules_hash) r.set("policy_rules_hash", *policy_rules_hash);
  if (capability_registry_hash) r.set("capability_registry_hash", *capability_registry_hash);
  return r;
}
}  // namespace telmir::chaingen
