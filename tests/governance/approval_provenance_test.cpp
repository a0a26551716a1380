/*
 * Table-driven tests of the verifier's approval_provenance check. Each case builds a chain in a
 * fresh Installation with its own maximum approval age, runs the verifier and checks the
 * approval_provenance result in the last verification record. The cases cover how a decision's
 * reference is read (approval_event_id, then approval_id), how an approval event is matched
 * (event_id, approval_id or record_hash), which revocations count, and the age limit. The helper
 * approved builds a decision whose matched_rule is approved_lookup, which the cases show is a rule
 * that requires a reference; approval builds an approval event for operator op-1.
 */
#include <functional>
#include <string>

#include "verifier_fixture.h"

namespace telmir::verifier_test {
namespace {

using chaingen::DecisionSpec;

// Detail the check reports when an approved_lookup decision has no usable reference; two cases
// expect it.
constexpr const char* kOverrideDetail =
    "decision used approval override but did not reference an approval event";

// The default decision time of 11:00 is one hour after approval's default of 10:00, so with a
// maximum age of 3600 the age sits exactly on the limit; nullopt leaves approval_event_id unset.
DecisionSpec approved(std::optional<std::string> reference,
                      std::string at = "2026-03-01T11:00:00Z") {
  DecisionSpec spec;
  spec.matched_rule = "approved_lookup";
  spec.approval_event_id = std::move(reference);
  spec.timestamp_utc = std::move(at);
  return spec;
}

// The id becomes the approval's event_id; the cases that pass a fourth argument to make_approval
// set a separate approval_id.
json::Node approval(std::string id, std::string at = "2026-03-01T10:00:00Z") {
  return chaingen::make_approval(std::move(id), "op-1", std::move(at));
}

struct ApprovalCase {
  const char* behaviour;
  // Copied into approval_max_age_seconds before the chain is built; the cases show that 0 turns
  // the age test off.
  std::uint64_t max_age;
  // Builds the chain; the last decision record is the one examined.
  std::function<void(Installation&)> build;
  // Result expected of the approval_provenance check: a pass, or a failure with its detail and
  // condition id.
  Expect expect;
};

const ApprovalCase kApprovalCases[] = {
    {"override without reference fails", 86400,
     [](Installation& in) { in.add_decision(approved(std::nullopt)); },
     Expect::fails(kOverrideDetail, "CR-CRIT-003")},
    {"another rule without reference passes", 86400,
     [](Installation& in) {
       // Only matched_rule differs from the failing first case, so the rule alone decides whether
       // a missing reference matters.
       DecisionSpec spec = approved(std::nullopt);
       spec.matched_rule = "allow_read_workspace";
       in.add_decision(spec);
     },
     Expect::passes()},
    {"a non-text approval_event_id ends the lookup even with an approval_id", 86400,
     [](Installation& in) {
       in.add(approval("A1"));
       // The record is built from a spec and then edited, because DecisionSpec cannot give a
       // reference a non-text value.
       json::Node record = chaingen::make_decision(approved(std::nullopt));
       // A number is present under approval_event_id; the expected failure shows the reader does
       // not fall back to approval_id then, and the decision counts as having no reference.
       record.set("approval_event_id", json::Node::from_u64(5));
       record.set("approval_id", json::Node("A1"));
       in.add(std::move(record));
     },
     Expect::fails(kOverrideDetail, "CR-CRIT-003")},
    {"approval_id is read when approval_event_id is absent", 86400,
     [](Installation& in) {
       in.add(approval("A1"));
       json::Node record = chaingen::make_decision(approved(std::nullopt));
       record.set("approval_id", json::Node("A1"));
       in.add(std::move(record));
     },
     Expect::passes()},
    {"approval found by its event_id", 86400,
     [](Installation& in) {
       in.add(approval("A1"));
       in.add_decision(approved("A1"));
     },
     Expect::passes()},
    {"approval found by its approval_id", 86400,
     [](Installation& in) {
       // The event_id E7 differs from its approval_id A1, and the decision cites A1, so only the
       // approval_id can match.
       in.add(chaingen::make_approval("E7", "op-1", "2026-03-01T10:00:00Z", "A1"));
       in.add_decision(approved("A1"));
     },
     Expect::passes()},
    {"approval found only by its record_hash", 86400,
     [](Installation& in) {
       // add returns the event as written, which includes the record_hash the decision then cites;
       // neither id of the event is A1.
       json::Node event = in.add(approval("E7"));
       in.add_decision(approved(event.find("record_hash")->text()));
     },
     Expect::passes()},
    {"approval written after the decision is found", 86400,
     [](Installation& in) {
       // The approval comes after the decision in chain order and in time, yet it is found, so the
       // lookup is not limited to records before the decision.
       in.add_decision(approved("A1"));
       in.add(approval("A1", "2026-03-01T11:30:00Z"));
     },
     Expect::passes()},
    {"reference without approval fails", 86400,
     [](Installation& in) {
       in.add(approval("A1"));
       in.add_decision(approved("A9"));
     },
     Expect::fails("approval A9 not found in chain history", "CR-CRIT-003")},
    {"an event that is not an approval does not count", 86400,
     [](Installation& in) {
       // A revocation whose own event_id is A1: a matching id is not enough, the event must be an
       // approval.
       in.add(chaingen::make_revocation("A1", "A0", "op-1", "2026-03-01T10:00:00Z"));
       in.add_decision(approved("A1"));
     },
     Expect::fails("approval A1 not found in chain history", "CR-CRIT-003")},
    {"an approval named only by record_type does not count", 86400,
     [](Installation& in) {
       // An object with only record_type and event_id lacks what make_approval writes, and the
       // case shows a record_type alone does not make it an approval.
       json::Node event = json::Node::object();
       event.set("record_type", json::Node("opaque_artifact_approval"));
       event.set("event_id", json::Node("A1"));
       in.add(std::move(event));
       in.add_decision(approved("A1"));
     },
     Expect::fails("approval A1 not found in chain history", "CR-CRIT-003")},
    {"revocation written after the decision still fails it", 86400,
     [](Installation& in) {
       in.add(approval("A1"));
       in.add_decision(approved("A1"));
       // The revocation follows the decision both in the chain and in time, and still fails it.
       in.add(chaingen::make_revocation("R1", "A1", "op-1", "2026-03-01T12:00:00Z"));
     },
     Expect::fails("approval A1 was revoked before decision verification", "CR-CRIT-003")},
    {"revocation naming the reference as its event_id counts", 86400,
     [](Installation& in) {
       in.add(approval("A1"));
       // This revocation revokes "other", but its own event_id equals the reference, and that is
       // enough for it to count.
       in.add(chaingen::make_revocation("A1", "other", "op-1", "2026-03-01T10:30:00Z"));
       in.add_decision(approved("A1"));
     },
     Expect::fails("approval A1 was revoked before decision verification", "CR-CRIT-003")},
    {"revocation before the approval does not count", 86400,
     [](Installation& in) {
       // The revocation at 09:00 precedes the approval at 10:00, so it cannot revoke it.
       in.add(chaingen::make_revocation("R1", "A1", "op-1", "2026-03-01T09:00:00Z"));
       in.add(approval("A1"));
       in.add_decision(approved("A1"));
     },
     Expect::passes()},
    {"age equal to the maximum passes", 3600,
     [](Installation& in) {
       in.add(approval("A1"));
       // 11:00:00 minus 10:00:00 is 3600s, equal to the maximum: the limit is inclusive.
       in.add_decision(approved("A1", "2026-03-01T11:00:00Z"));
     },
     Expect::passes()},
    {"age one second over the maximum fails", 3600,
     [](Installation& in) {
       in.add(approval("A1"));
       // 3601s is over 3600, which gives a different condition, CR-CRIT-007, with the age in the
       // detail.
       in.add_decision(approved("A1", "2026-03-01T11:00:01Z"));
     },
     Expect::fails("approval A1 exceeded maximum age: 3601s", "CR-CRIT-007")},
    {"maximum age 0 switches the age test off", 0,
     [](Installation& in) {
       in.add(approval("A1"));
       // The same 3601s age as the case before passes when the maximum is 0.
       in.add_decision(approved("A1", "2026-03-01T11:00:01Z"));
     },
     Expect::passes()},
    {"the first approval with the reference gives the age", 3600,
     [](Installation& in) {
       // The age is taken from the 08:00 approval: 11:00:01 minus 08:00:00 is 10801s, although the
       // 10:30 one would give only 1801s.
       in.add(approval("A1", "2026-03-01T08:00:00Z"));
       in.add(approval("A1", "2026-03-01T10:30:00Z"));
       in.add_decision(approved("A1", "2026-03-01T11:00:01Z"));
     },
     Expect::fails("approval A1 exceeded maximum age: 10801s", "CR-CRIT-007")},
    {"ages are compared in UTC", 3600,
     [](Installation& in) {
       // 12:00+02:00 is 10:00Z, so the age is 3601s, not a negative hour.
       in.add(approval("A1", "2026-03-01T12:00:00+02:00"));
       in.add_decision(approved("A1", "2026-03-01T11:00:01Z"));
     },
     Expect::fails("approval A1 exceeded maximum age: 3601s", "CR-CRIT-007")},
    {"a decision before its approval has age 0", 1,
     [](Installation& in) {
       in.add(approval("A1", "2026-03-01T12:00:00Z"));
       // The decision is an hour before the approval; the negative age counts as 0, which is
       // within a maximum of 1.
       in.add_decision(approved("A1", "2026-03-01T11:00:00Z"));
     },
     Expect::passes()},
    {"an approval without a readable timestamp passes the age test", 1,
     [](Installation& in) {
       // With an unparsable approval time no age is computed, so even a maximum of 1 passes.
       in.add(approval("A1", "yesterday"));
       in.add_decision(approved("A1", "2026-03-01T11:00:00Z"));
     },
     Expect::passes()},
};

TEST(ApprovalProvenance, ReferenceApprovalRevocationAndAge) {
  for (const ApprovalCase& c : kApprovalCases) {
    SCOPED_TRACE(c.behaviour);
    Installation in;
    // Set before build runs, so the configuration is in place for the whole run.
    in.config.approval_max_age_seconds = c.max_age;
    c.build(in);
    RunOutcome out = in.run();
    // The run itself must succeed; a failed check shows up in the records, not in out.verified.
    ASSERT_TRUE(out.verified) << out.verified.error();
    std::vector<json::Record> verifications = out.verifications();
    ASSERT_FALSE(verifications.empty());
    // The last verification record belongs to the last decision, the one each case examines.
    expect_check(verifications.back(), "approval_provenance", c.expect);
  }
}

}  // namespace
}  // namespace telmir::verifier_test
