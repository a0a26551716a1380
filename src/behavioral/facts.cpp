// Gathers the facts of a history in one pass: each record's members are walked once, and the
// whole-history searches of the rules become lookups (first position of a record under the
// same-hash rule, the count of records that explain a reversal before a position, the first
// approval per reference and per operator). Also the memory one analysis leaves to the next.

#include "behavioral/facts.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "behavioral/internal.h"
#include "governance/records/records.h"
#include "platform/rfc3339.h"

namespace telmir::behavioral {

namespace {

// Whether `key`, already known to have the literal's length, is the literal (a comparison of
// fixed length, which the compiler turns into a few loads).
template <std::size_t N>
bool key_is(std::string_view key, const char (&literal)[N]) noexcept {
  return std::memcmp(key.data(), literal, N - 1) == 0;
}

}  // namespace

// The members the rules read, found in one walk (keys are unique within an object).
struct RecordMembers {
  const json::Value* record_hash = nullptr;
  const json::Value* event_type = nullptr;
  const json::Value* record_type = nullptr;
  const json::Value* policy_decision = nullptr;
  const json::Value* original_tool = nullptr;
  const json::Value* tool_name = nullptr;
  const json::Value* classification = nullptr;
  const json::Value* matched_rule = nullptr;
  const json::Value* approval_event_id = nullptr;
  const json::Value* approval_id = nullptr;
  const json::Value* approving_operator = nullptr;
  const json::Value* op = nullptr;
  const json::Value* timestamp_utc = nullptr;
  const json::Value* timestamp = nullptr;
  const json::Value* event_id = nullptr;

  explicit RecordMembers(const json::Value& record) {
    for (const json::Member& m : record.members()) {
      const std::string_view k = m.key;
      const json::Value* v = &m.value;
      switch (k.size()) {
        case 8:
          if (key_is(k, "operator"))
            op = v;
          else if (key_is(k, "event_id"))
            event_id = v;
          break;
        case 9:
          if (key_is(k, "tool_name"))
            tool_name = v;
          else if (key_is(k, "timestamp"))
            timestamp = v;
          break;
        case 10:
          if (key_is(k, "event_type")) event_type = v;
          break;
        case 11:
          if (key_is(k, "record_hash"))
            record_hash = v;
          else if (key_is(k, "record_type"))
            record_type = v;
          else if (key_is(k, "approval_id"))
            approval_id = v;
          break;
        case 12:
          if (key_is(k, "matched_rule")) matched_rule = v;
          break;
        case 13:
          if (key_is(k, "original_tool"))
            original_tool = v;
          else if (key_is(k, "timestamp_utc"))
            timestamp_utc = v;
          break;
        case 14:
          if (key_is(k, "classification")) classification = v;
          break;
        case 15:
          if (key_is(k, "policy_decision")) policy_decision = v;
          break;
        case 17:
          if (key_is(k, "approval_event_id")) approval_event_id = v;
          break;
        case 18:
          if (key_is(k, "approving_operator")) approving_operator = v;
          break;
        default:
          break;
      }
    }
  }
};

namespace {

// The record timestamp, and the record hour as written (in the text's own offset).
struct Stamp {
  std::optional<std::uint64_t> seconds;
  std::int8_t hour = -1;
};

Stamp stamp_of(const RecordMembers& m) {
  Stamp out;
  if (std::optional<std::string_view> text =
          governance::record_time_text(m.timestamp_utc, m.timestamp)) {
    if (Result<platform::Rfc3339Time> t = platform::parse_rfc3339(*text)) {
      out.seconds = governance::record_timestamp(*t);
      out.hour = static_cast<std::int8_t>(governance::record_hour(*text).value_or(-1));
    }
  }
  return out;
}

// The tables of an analysis that has ended, kept for the next one: memory already in use is far
// cheaper to fill than fresh memory, and the service analyses its growing history again at every
// interval. One set is kept, whichever thread used it last.
struct Spare {
  std::mutex mutex;
  std::unique_ptr<FirstPositions> by_hash;
  BigVector<Decision> decisions;
  BigVector<Position> causes;
  std::vector<Found> found;
};

// Never destroyed: findings may be released during the program's exit.
Spare& spare() {
  static Spare* const kept = new Spare;
  return *kept;
}

// An empty first-position table for `records` records.
std::unique_ptr<FirstPositions> take_first_positions(std::size_t records) {
  std::unique_ptr<FirstPositions> table;
  {
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    table = std::move(s.by_hash);
  }
  if (table && table->capacity() == FirstPositions::capacity_for(records)) {
    table->clear();
    return table;
  }
  table.reset();  // a table of another size goes first, so both are never held at once
  return std::make_unique<FirstPositions>(records);
}

void give_back(std::unique_ptr<FirstPositions> table) {
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  s.by_hash = std::move(table);
}

// Moves the spare list into `list` (empty, with the spare's room) and `list`'s room into the
// spare, or back.
template <class List>
void swap_with_spare(List& list, List& kept) {
  std::lock_guard lock(spare().mutex);
  list.clear();
  std::swap(list, kept);
  list.clear();
}

const json::Value& root_of(const json::Record& record) {
  static const json::Value kNull;
  return record ? record->root() : kNull;
}

}  // namespace

Analysis::Analysis() {
  swap_with_spare(decisions_, spare().decisions);
  swap_with_spare(causes_, spare().causes);
  swap_with_spare(found_, spare().found);
}

Analysis::~Analysis() {
  swap_with_spare(decisions_, spare().decisions);
  swap_with_spare(causes_, spare().causes);
  swap_with_spare(found_, spare().found);
}

namespace {

// Hashed records wait a few records for their first-position lookup, in position order, while
// the slot they need is fetched; the lookup then tells the decision or approval where its
// first same record stands.
struct PendingLookup {
  std::string_view key;
  std::uint64_t hash;
  FirstSame own;
  Position decision;
  Position approval;
};
constexpr std::size_t kLookAhead = 16;

}  // namespace

void Analysis::gather(std::span<const json::Record> history) {
  const std::size_t size = history.size();
  std::unique_ptr<FirstPositions> table = take_first_positions(size);
  FirstPositions& by_hash = *table;
  decisions_.reserve(size);       // only the pages the decisions fill are touched
  found_.reserve(size / 2 + 64);  // findings rarely outnumber half the records
  // The key of a stored position, read back from its record.
  auto key_at = [&](Position p) {
    return governance::record_hash_text(root_of(history[p])).value_or(std::string_view());
  };
  std::array<PendingLookup, kLookAhead> pending{};
  std::size_t pending_count = 0;
  auto settle = [&](const PendingLookup& p) {
    const Position first = by_hash.first(p.key, p.hash, p.own.position, key_at);
    const FirstSame same = first == p.own.position ? p.own : cause_count_at(first);
    if (p.decision != kNoIndex) decisions_[p.decision].set_first(same);
    if (p.approval != kNoIndex) approvals_[p.approval].first_position = same.position;
  };
  std::optional<FirstSame> first_unhashed;
  bool previous_is_approval = false;
  const json::Value* previous = nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    const auto position = static_cast<Position>(i);
    const json::Value& r = root_of(history[i]);
    const RecordMembers m(r);
    const std::string_view kind = governance::event_kind(m.event_type, m.record_type);
    const FirstSame own{position, static_cast<Position>(causes_.size()), has_visible_cause(kind)};
    if (own.is_cause) causes_.push_back(position);

    Position decision = kNoIndex;
    if (const std::optional<std::string_view> value =
            governance::decision_value(m.policy_decision)) {
      decision = add_decision(r, m, *value);
    }
    Position approval = kNoIndex;
    const bool is_approval = governance::is_approval_kind(kind);
    if (is_approval) approval = add_approval(r, m, position);
    if (previous_is_approval && governance::is_revocation_kind(kind)) {
      revoked_.emplace_back(previous, &r);
    }
    previous_is_approval = is_approval;
    previous = &r;

    if (const std::optional<std::string_view> hash = governance::text_of(m.record_hash)) {
      PendingLookup next{*hash, FirstPositions::hash_of(*hash), own, decision, approval};
      by_hash.prefetch(next.hash);
      PendingLookup& at = pending[pending_count % kLookAhead];
      if (pending_count >= kLookAhead) settle(at);
      at = next;
      ++pending_count;
    } else {
      // Records without a text hash are all the same as the first of them.
      if (!first_unhashed) first_unhashed = own;
      if (decision != kNoIndex) decisions_[decision].set_first(*first_unhashed);
      if (approval != kNoIndex) approvals_[approval].first_position = first_unhashed->position;
    }
  }
  const std::size_t waiting = std::min(pending_count, kLookAhead);
  for (std::size_t k = pending_count - waiting; k < pending_count; ++k) {
    settle(pending[k % kLookAhead]);
  }
  give_back(std::move(table));
}

// The first-same facts of an earlier position, from the positions of the explaining records.
FirstSame Analysis::cause_count_at(Position position) const {
  auto at = std::lower_bound(causes_.begin(), causes_.end(), position);
  return {position, static_cast<Position>(at - causes_.begin()),
          at != causes_.end() && *at == position};
}

Position Analysis::add_approval(const json::Value& r, const RecordMembers& m, Position position) {
  const auto index = static_cast<Position>(approvals_.size());
  approvals_.push_back(Approval{&r, position, stamp_of(m).seconds,
                                governance::approving_operator(m.approving_operator, m.op)});
  for (const std::optional<std::string_view>& id :
       governance::approval_identifiers(m.event_id, m.approval_id, m.record_hash)) {
    if (id) approval_by_reference_.try_emplace(*id, index);
  }
  if (const std::optional<std::string_view> op = approvals_.back().approving_operator) {
    first_approval_by_operator_.try_emplace(*op, position);
  }
  return index;
}

Position Analysis::add_decision(const json::Value& r, const RecordMembers& m,
                                std::string_view value) {
  Decision d{
      &r,   0, 0, 0, 0, 0, -1, value == "ALLOW", governance::text_of(m.record_hash).has_value(),
      false};
  const std::string_view rule = governance::text_of(m.matched_rule).value_or("");
  d.tool_id = tools_.id(governance::tool_key(m.original_tool, m.tool_name));
  d.label_id = labels_.id(label_of(m.classification));
  d.rule_id = rules_.id(rule);
  const auto index = static_cast<Position>(decisions_.size());
  const Stamp stamp = stamp_of(m);
  d.hour = stamp.hour;
  if (d.allow && rule == kApprovedLookup) {
    if (std::optional<std::string_view> ref =
            governance::approval_reference(m.approval_event_id, m.approval_id)) {
      referencing_.push_back(Referencing{index, *ref, stamp.seconds});
    }
  }
  if (d.has_hash) ++hashed_decisions_;
  decisions_.push_back(d);
  return index;
}

std::string_view Analysis::label_of(const json::Value* classification) {
  std::string scratch;
  std::string_view label = governance::category_label(classification, scratch);
  if (label.data() == scratch.data()) return rendered_labels_.emplace_back(std::move(scratch));
  return label;
}

bool has_visible_cause(std::string_view kind) {
  for (std::string_view cause :
       {"policy", "approval", "revocation", "classifier", "capability_registry"}) {
    if (kind.find(cause) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace telmir::behavioral
