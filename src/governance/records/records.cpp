/*
 * Reads the fields of governance chain records that several modules need, where many members have
 * two spellings. Each overload taking a record finds the members and passes the found pointers to
 * the overload of the same name declared in records.h. The first spelling wins whenever it is
 * present, whatever its type, because the second is then not looked up. Classification labels that
 * are not text are written as compact JSON into a scratch string owned by the caller. The
 * remaining functions sort a record into decision, approval, revocation, configuration-change or
 * mediated-decision kinds.
 */
#include "governance/records/records.h"

#include <array>
#include <span>
#include <utility>

namespace telmir::governance {
namespace {

// A label is the text itself, or the compact JSON text of any other value (in `scratch`).
std::string_view label_text(const json::Value& value, std::string& scratch) {
  // A text value gives a view into the record; any other value gives a view into scratch, valid
  // only until scratch changes. A category of 3 yields "3".
  if (value.is_string()) return value.as_string();
  scratch = json::write_compact(value);
  return scratch;
}

// The first of `keys` present in a `classification` object gives the label.
std::string_view classification_label(const json::Value* classification,
                                      std::span<const std::string_view> keys,
                                      std::string& scratch) {
  // A missing classification, one that is not an object, or an object holding none of the keys all
  // give "unknown".
  if (classification == nullptr || !classification->is_object()) return "unknown";
  for (std::string_view key : keys) {
    // Keys are tried in priority order: a present "category" wins even when it is null, which
    // gives the label "null", and "action_type" is then not read.
    if (const json::Value* value = classification->find(key)) return label_text(*value, scratch);
  }
  return "unknown";
}

constexpr std::array<std::string_view, 2> kCategoryKeys = {"category", "action_type"};
// The same keys as kCategoryKeys, with confidence_tier as a last fallback.
constexpr std::array<std::string_view, 3> kCategoryOrTierKeys = {"category", "action_type",
                                                                 "confidence_tier"};

// The members under two spellings, the second looked up only when the first is absent.
std::pair<const json::Value*, const json::Value*> spellings(const json::Value& record,
                                                            std::string_view first,
                                                            std::string_view second) {
  // A record holding both "original_tool" and "tool_name" yields {original_tool, nullptr}, so the
  // callee never sees the second.
  const json::Value* present = record.find(first);
  return {present, present != nullptr ? nullptr : record.find(second)};
}

// When the view points into scratch, the buffer is moved out instead of copied; a view into the
// record or the "unknown" literal is copied.
std::string owned(std::string_view view, std::string& scratch) {
  if (view.data() == scratch.data()) return std::move(scratch);
  return std::string(view);
}

}  // namespace

std::optional<std::string_view> string_key(const json::Value& record, std::string_view key) {
  return text_of(record.find(key));
}

std::optional<std::string_view> string_key(const json::Value& record, std::string_view first,
                                           std::string_view second) {
  const auto [a, b] = spellings(record, first, second);
  return string_key(a, b);
}

std::string_view tool_key(const json::Value& record) {
  const auto [original_tool, tool_name] = spellings(record, "original_tool", "tool_name");
  return tool_key(original_tool, tool_name);
}

std::optional<std::string_view> record_time_text(const json::Value& record) {
  const auto [timestamp_utc, timestamp] = spellings(record, "timestamp_utc", "timestamp");
  return record_time_text(timestamp_utc, timestamp);
}

// A missing time text and one that fails RFC 3339 parsing both give nullopt; the caller cannot
// tell the two apart.
std::optional<platform::Rfc3339Time> record_time(const json::Value& record) {
  auto text = record_time_text(record);
  if (!text) return std::nullopt;
  auto parsed = platform::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<std::uint64_t> record_timestamp(const json::Value& record) {
  auto t = record_time(record);
  if (!t) return std::nullopt;
  return record_timestamp(*t);
}

// The parse only validates: a text that is not RFC 3339 gives nullopt instead of an hour read from
// malformed text; the hour itself comes from the text overload.
std::optional<int> record_hour(const json::Value& record) {
  std::optional<std::string_view> text = record_time_text(record);
  if (!text || !platform::parse_rfc3339(*text)) return std::nullopt;
  return record_hour(*text);
}

std::optional<std::string_view> record_hash_text(const json::Value& record) {
  return text_of(record.find("record_hash"));
}

// Two records that both lack a text hash count as the same; one with a hash and one without never
// do.
bool same_record(const json::Value& a, const json::Value& b) {
  const auto ha = record_hash_text(a);
  const auto hb = record_hash_text(b);
  if (ha && hb) return *ha == *hb;
  return !ha && !hb;
}

std::optional<std::string_view> decision_value(const json::Value& record) {
  return decision_value(record.find("policy_decision"));
}

// Unlike decision_value, this never fails: a policy_decision that is not text gives "UNKNOWN", the
// label a verification result records.
std::string_view decision_label(const json::Value& record) {
  return text_of(record.find("policy_decision")).value_or("UNKNOWN");
}

std::optional<std::string_view> matched_rule(const json::Value& record) {
  return text_of(record.find("matched_rule"));
}

std::string_view category_label(const json::Value* classification, std::string& scratch) {
  return classification_label(classification, kCategoryKeys, scratch);
}

// Returns an owned string because the label may point into the local scratch, which ends with this
// call.
std::string category_label(const json::Value& record) {
  std::string scratch;
  return owned(category_label(record.find("classification"), scratch), scratch);
}

std::string category_label_or_tier(const json::Value& record) {
  std::string scratch;
  return owned(classification_label(record.find("classification"), kCategoryOrTierKeys, scratch),
               scratch);
}

std::string_view event_kind(const json::Value& record) {
  const auto [event_type, record_type] = spellings(record, "event_type", "record_type");
  return event_kind(event_type, record_type);
}

std::optional<std::string_view> approving_operator(const json::Value& record) {
  const auto [approving, op] = spellings(record, "approving_operator", "operator");
  return approving_operator(approving, op);
}

std::optional<std::string_view> approval_reference(const json::Value& record) {
  const auto [approval_event_id, approval_id] =
      spellings(record, "approval_event_id", "approval_id");
  return approval_reference(approval_event_id, approval_id);
}

ApprovalIdentifiers approval_identifiers(const json::Value& record) {
  return approval_identifiers(record.find("event_id"), record.find("approval_id"),
                              record.find("record_hash"));
}

// Whether a record is a decision is decided entirely by the decision_value overload for the member
// pointer.
bool is_decision_record(const json::Value& record) { return decision_value(record).has_value(); }

// Reads only "event_type", whereas is_approval_kind goes through event_kind and so also falls back
// to "record_type".
bool is_approval_event(const json::Value& record) {
  return record.string_member("event_type") == kApprovalEvent;
}

bool is_revocation_event(const json::Value& record) {
  return record.string_member("event_type") == kRevocationEvent;
}

bool is_approval_kind(const json::Value& record) { return is_approval_kind(event_kind(record)); }
bool is_revocation_kind(const json::Value& record) {
  return is_revocation_kind(event_kind(record));
}

// A substring test: any kind that contains either word anywhere counts as a configuration change.
bool is_configuration_change(const json::Value& record) {
  const std::string_view kind = event_kind(record);
  return kind.find("classifier") != std::string_view::npos ||
         kind.find("capability_registry") != std::string_view::npos;
}

// Only an exact "record_type" match counts; "event_type" is not consulted.
bool is_mediated_decision(const json::Value& record) {
  return record.string_member("record_type") == kMediatedDecision;
}

}  // namespace telmir::governance
