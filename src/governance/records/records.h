#pragma once

// What every consumer reads from a governance record, defined once: the string-key rule, the
// tool key, the record timestamp, the same-hash rule, the decision, the classification labels,
// the approval readers and the kinds of record.
//
// Nothing in a governance record is required; a missing key, or a key whose value has another
// JSON type, takes the fallback stated at each reader. Readers that a caller may want to answer
// from members it has already found (one walk over a record's members) also take those members
// as pointers, nullptr for an absent one; the record form finds them and calls that form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/rfc3339.h"

namespace telmir::governance {

inline constexpr std::string_view kApprovalEvent = "opaque_artifact_approval";
inline constexpr std::string_view kRevocationEvent = "opaque_artifact_revocation";
inline constexpr std::string_view kMediatedDecision = "mediated_decision";

// The text of a member's value: nothing when the member is absent or not a JSON string.
inline std::optional<std::string_view> text_of(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The value of `key` when the record is an object that has it as a JSON string.
std::optional<std::string_view> string_key(const json::Value& record, std::string_view key);

// Two alternative spellings: `second` is consulted only when `first` is absent altogether; a
// `first` present with a non-string value ends the lookup with nothing.
std::optional<std::string_view> string_key(const json::Value& record, std::string_view first,
                                           std::string_view second);
inline std::optional<std::string_view> string_key(const json::Value* first,
                                                  const json::Value* second) {
  return text_of(first != nullptr ? first : second);
}

// `original_tool`, else `tool_name`; "unknown" when the chosen value is not text.
inline constexpr std::string_view kUnknownTool = "unknown";
std::string_view tool_key(const json::Value& record);
inline std::string_view tool_key(const json::Value* original_tool, const json::Value* tool_name) {
  return string_key(original_tool, tool_name).value_or(kUnknownTool);
}

// The record timestamp's text: `timestamp_utc`, else `timestamp`.
std::optional<std::string_view> record_time_text(const json::Value& record);
inline std::optional<std::string_view> record_time_text(const json::Value* timestamp_utc,
                                                        const json::Value* timestamp) {
  return string_key(timestamp_utc, timestamp);
}
// The record timestamp's text parsed as RFC 3339 (with its offset kept).
std::optional<platform::Rfc3339Time> record_time(const json::Value& record);
// The same in whole seconds since the Unix epoch, UTC; a time before the epoch counts as 0.
std::optional<std::uint64_t> record_timestamp(const json::Value& record);
inline std::uint64_t record_timestamp(const platform::Rfc3339Time& time) {
  return time.epoch_seconds < 0 ? 0 : static_cast<std::uint64_t>(time.epoch_seconds);
}
// Hour of day (0-23) of the record timestamp as written, in the text's own offset (the offset
// is deliberately not applied); nothing when the text does not parse.
std::optional<int> record_hour(const json::Value& record);
// The same for a timestamp text already known to parse: such a text has the form
// YYYY-MM-DD?HH:..., so the hour as written sits at 11..12.
inline std::optional<int> record_hour(std::string_view parsed_time_text) {
  const int hour = (parsed_time_text[11] - '0') * 10 + (parsed_time_text[12] - '0');
  if (hour < 0 || hour > 23) return std::nullopt;
  return hour;
}

// `record_hash` when it is text.
std::optional<std::string_view> record_hash_text(const json::Value& record);

// Two records are the same record when both have a text `record_hash` and the texts are equal,
// or when neither has one.
bool same_record(const json::Value& a, const json::Value& b);

// `policy_decision` when it is exactly "ALLOW" or "DENY".
std::optional<std::string_view> decision_value(const json::Value& record);
inline std::optional<std::string_view> decision_value(const json::Value* policy_decision) {
  std::optional<std::string_view> d = text_of(policy_decision);
  if (d && (*d == "ALLOW" || *d == "DENY")) return d;
  return std::nullopt;
}
// `policy_decision` as written when it is text, else "UNKNOWN": the decision a verification
// names.
std::string_view decision_label(const json::Value& record);

// `matched_rule` when it is text.
std::optional<std::string_view> matched_rule(const json::Value& record);

// The category label of a decision: the first present of `category` and `action_type` in the
// record's `classification` object; text as it is, any other value as compact JSON; "unknown"
// when `classification` is no object or has neither. The pointer form takes the
// `classification` value and gives a view into the record for text, else into `scratch`.
std::string category_label(const json::Value& record);
std::string_view category_label(const json::Value* classification, std::string& scratch);
// The same, with `confidence_tier` as a third key after `action_type`: the label the
// classification check compares.
std::string category_label_or_tier(const json::Value& record);

// `event_type`, else `record_type`; the empty text when the chosen value is not text.
std::string_view event_kind(const json::Value& record);
inline std::string_view event_kind(const json::Value* event_type, const json::Value* record_type) {
  return string_key(event_type, record_type).value_or("");
}

// `approving_operator`, else `operator`; nothing when the chosen value is not text.
std::optional<std::string_view> approving_operator(const json::Value& record);
inline std::optional<std::string_view> approving_operator(const json::Value* approving_operator,
                                                          const json::Value* op) {
  return string_key(approving_operator, op);
}
// The identifiers an approval is referenced by, each when it is text: `event_id`, `approval_id`,
// `record_hash`, in that order.
using ApprovalIdentifiers = std::array<std::optional<std::string_view>, 3>;
ApprovalIdentifiers approval_identifiers(const json::Value& record);
inline ApprovalIdentifiers approval_identifiers(const json::Value* event_id,
                                                const json::Value* approval_id,
                                                const json::Value* record_hash) {
  return {text_of(event_id), text_of(approval_id), text_of(record_hash)};
}

// `approval_event_id`, else `approval_id`; nothing when the chosen value is not text.
std::optional<std::string_view> approval_reference(const json::Value& record);
inline std::optional<std::string_view> approval_reference(const json::Value* approval_event_id,
                                                          const json::Value* approval_id) {
  return string_key(approval_event_id, approval_id);
}

// Kinds of record. A record may be of more than one kind (a mediated decision is normally
// also a decision record). Records that are not objects are of no kind.
bool is_decision_record(const json::Value& record);  // "ALLOW" or "DENY" in policy_decision
// An approval or revocation by `event_type` alone.
bool is_approval_event(const json::Value& record);    // event_type "opaque_artifact_approval"
bool is_revocation_event(const json::Value& record);  // event_type "opaque_artifact_revocation"
// An approval or revocation by the event kind (`event_type`, else `record_type`).
bool is_approval_kind(const json::Value& record);
inline bool is_approval_kind(std::string_view event_kind) { return event_kind == kApprovalEvent; }
bool is_revocation_kind(const json::Value& record);
inline bool is_revocation_kind(std::string_view event_kind) {
  return event_kind == kRevocationEvent;
}
// The event kind contains "classifier" or "capability_registry".
bool is_configuration_change(const json::Value& record);
bool is_mediated_decision(const json::Value& record);  // record_type "mediated_decision"

}  // namespace telmir::governance
