// The ten rules, answered from facts gathered in one pass over the history: each record's
// members are walked once, the decisions' values are kept in a compact list, and the
// whole-history searches become lookups (first position of a record under the same-hash rule,
// the count of records that explain a reversal before a position, the first approval per
// reference and per operator). The results equal those of searching the history from its start
// for every decision. Findings are kept as their kind and the indexes they name; their texts
// are made when they are asked for.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "behavioral/behavioral.h"
#include "behavioral/internal.h"
#include "governance/records/records.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/rfc3339.h"

namespace telmir::behavioral {
namespace {

// For the lists that may hold an entry per record of the history.
template <class T>
using BigVector = std::vector<T, platform::LargePageAllocator<T>>;

// A position in the history, or a count of its records: a history holds fewer than 2^32 - 1
// records, since each takes far more than one byte of memory.
using Position = std::uint32_t;
constexpr Position kNoIndex = std::numeric_limits<Position>::max();

// Zeroed memory for `count` values of T, mapped (never written before use), so that a table
// that starts empty costs only the pages its entries touch.
template <class T>
class ZeroedTable {
 public:
  explicit ZeroedTable(std::size_t count)
      : bytes_(count * sizeof(T)), data_(static_cast<T*>(platform::map_large_pages(bytes_))) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ZeroedTable(const ZeroedTable&) = delete;
  ZeroedTable& operator=(const ZeroedTable&) = delete;
  ~ZeroedTable() { platform::unmap_large_pages(data_, bytes_); }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  void zero() noexcept { std::memset(static_cast<void*>(data_), 0, bytes_); }

 private:
  std::size_t bytes_;
  T* data_;
};

// First position of each distinct `record_hash` text: open addressing over eight-byte slots
// (the upper half of the key's hash and the position + 1), because it holds an entry per record
// of a history that may have millions and every lookup lands at a random place in it. The key
// itself is read back from the record at a stored position only when the halves agree. Sized
// for every record of the history at most half full, it never grows.
class FirstPositions {
 public:
  explicit FirstPositions(std::size_t records)
      : capacity_(capacity_for(records)), mask_(capacity_ - 1), slots_(capacity_) {}

  static std::size_t capacity_for(std::size_t records) noexcept {
    return std::bit_ceil(std::max<std::size_t>(16, records * 2));
  }
  std::size_t capacity() const noexcept { return capacity_; }
  void clear() noexcept { slots_.zero(); }

  static std::uint64_t hash_of(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
  }

  // Asks for the slot a later `first` with this hash starts at, so that lookups issued a few
  // records ahead overlap their memory latency.
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

  // The stored position of `key` (whose hash_of is `hash`), after storing `position` if the key
  // is new. `key_at(p)` gives the key of a stored position p.
  template <class KeyAt>
  Position first(std::string_view key, std::uint64_t hash, Position position, const KeyAt& key_at) {
    const std::uint64_t tag = hash >> 32;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::uint64_t& slot = slots_[i];
      if (slot == 0) {
        slot = (tag << 32) | (static_cast<std::uint64_t>(position) + 1);
        return position;
      }
      if ((slot >> 32) == tag) {
        const auto stored = static_cast<Position>(static_cast<std::uint32_t>(slot) - 1);
        if (key_at(stored) == key) return stored;
      }
    }
  }

 private:
  std::size_t capacity_;
  std::size_t mask_;
  ZeroedTable<std::uint64_t> slots_;
};

// Whether `key`, already known to have the literal's length, is the literal (a comparison of
// fixed length, which the compiler turns into a few loads).
template <std::size_t N>
bool is(std::string_view key, const char (&literal)[N]) noexcept {
  return std::memcmp(key.data(), literal, N - 1) == 0;
}

// The members the rules read, found in one walk (keys are unique within an object).
struct Members {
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

  explicit Members(const json::Value& record) {
    for (const json::Member& m : record.members()) {
      const std::string_view k = m.key;
      const json::Value* v = &m.value;
      switch (k.size()) {
        case 8:
          if (is(k, "operator"))
            op = v;
          else if (is(k, "event_id"))
            event_id = v;
          break;
        case 9:
          if (is(k, "tool_name"))
            tool_name = v;
          else if (is(k, "timestamp"))
            timestamp = v;
          break;
        case 10:
          if (is(k, "event_type")) event_type = v;
          break;
        case 11:
          if (is(k, "record_hash"))
            record_hash = v;
          else if (is(k, "record_type"))
            record_type = v;
          else if (is(k, "approval_id"))
            approval_id = v;
          break;
        case 12:
          if (is(k, "matched_rule")) matched_rule = v;
          break;
        case 13:
          if (is(k, "original_tool"))
            original_tool = v;
          else if (is(k, "timestamp_utc"))
            timestamp_utc = v;
          break;
        case 14:
          if (is(k, "classification")) classification = v;
          break;
        case 15:
          if (is(k, "policy_decision")) policy_decision = v;
          break;
        case 17:
          if (is(k, "approval_event_id")) approval_event_id = v;
          break;
        case 18:
          if (is(k, "approving_operator")) approving_operator = v;
          break;
        default:
          break;
      }
    }
  }
};

std::optional<std::string_view> text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// `first` if present, else `second`: its text, or nothing when the chosen value is no string.
std::optional<std::string_view> text(const json::Value* first, const json::Value* second) {
  return text(first != nullptr ? first : second);
}

// Distinct texts numbered in order of appearance, so that the rules count and compare numbers.
class Names {
 public:
  std::uint32_t id(std::string_view text) {
    auto [it, inserted] = ids_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (inserted) texts_.push_back(text);
    return it->second;
  }
  std::optional<std::uint32_t> find(std::string_view text) const {
    auto it = ids_.find(text);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const noexcept { return texts_.size(); }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<std::string_view> texts_;
};

// Where the first record that is the same as a given one (same-hash rule) stands, and how many
// records that explain a reversal come before it.
struct FirstSame {
  Position position = 0;
  Position causes_before = 0;
  bool is_cause = false;
};

// What the rules read from one decision, kept to 32 bytes: the rules walk this list many times.
struct Decision {
  const json::Value* record;
  std::uint32_t tool_id;
  std::uint32_t label_id;
  std::uint32_t rule_id;
  Position first_position;  // of the first record that is the same
  Position causes_before_first;
  std::int8_t hour;  // -1 when none
  bool allow;        // "ALLOW", else "DENY"
  bool has_hash;
  bool first_is_cause;

  void set_first(const FirstSame& f) noexcept {
    first_position = f.position;
    causes_before_first = f.causes_before;
    first_is_cause = f.is_cause;
  }
  std::string_view value() const { return allow ? "ALLOW" : "DENY"; }
};
static_assert(sizeof(Decision) <= 32);

// An approval record, the position of the first record that is the same, and what the
// provenance rule reads from it.
struct Approval {
  const json::Value* record;
  Position first_position;
  std::optional<std::uint64_t> approved_at;
  std::optional<std::string_view> approving_operator;
};

// An ALLOW on approved_lookup with its approval reference and its record timestamp.
struct Referencing {
  Position decision;
  std::string_view reference;
  std::optional<std::uint64_t> decided_at;
};

// The record timestamp, and the record hour as written (in the text's own offset).
struct Stamp {
  std::optional<std::uint64_t> seconds;
  std::int8_t hour = -1;
};

Stamp stamp_of(const Members& m) {
  Stamp out;
  if (std::optional<std::string_view> text_stamp = text(m.timestamp_utc, m.timestamp)) {
    if (Result<platform::Rfc3339Time> t = platform::parse_rfc3339(*text_stamp)) {
      out.seconds = t->epoch_seconds < 0 ? 0 : static_cast<std::uint64_t>(t->epoch_seconds);
      out.hour =
          static_cast<std::int8_t>(((*text_stamp)[11] - '0') * 10 + ((*text_stamp)[12] - '0'));
    }
  }
  return out;
}

enum class Kind : std::uint8_t {
  kReclassified,       // a, b: the two decisions
  kReversal,           // a, b: the earlier and the later decision
  kApprovalAge,        // a: the approval, b: the decision, value: the age
  kUnknownOperator,    // a: the approval, b: the decision
  kOffHours,           // value: early decisions, a: those of them with a hash
  kDeadRule,           // a: the rule identifier among dead_rules_
  kBroadRule,          // a: the rule name
  kNewTool,            // a: the decision
  kRapidRevocation,    // a: the pair among revoked_
  kDistributionShift,  // a: the label
};

// A finding as the rules found it; its texts are made when it is asked for.
struct Found {
  std::uint64_t value;
  Position a;
  Position b;
  Kind kind;
};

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

// The facts of one history gathered in one pass, the rules run over them, and their findings.
class Analysis {
 public:
  Analysis() {
    swap_with_spare(decisions_, spare().decisions);
    swap_with_spare(causes_, spare().causes);
    swap_with_spare(found_, spare().found);
  }
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  ~Analysis() {
    swap_with_spare(decisions_, spare().decisions);
    swap_with_spare(causes_, spare().causes);
    swap_with_spare(found_, spare().found);
  }

  // The decisions of the history, and the rules' findings when there are at least `minimum`.
  std::uint64_t run(const config::Config& config, std::span<const json::Record> history,
                    std::uint64_t minimum) {
    gather(history);
    const std::uint64_t decisions = decisions_.size();
    if (decisions < minimum) return decisions;
    classification_inconsistency();
    decision_reversal();
    approval_provenance(config.approval_max_age_seconds);
    temporal_pattern();
    policy_rule_coverage(config.policy_rules_path);
    new_tools();
    rapid_revocation();
    distribution_shift();
    return decisions;
  }

  std::size_t size() const noexcept { return found_.size(); }

  // The finding with at most `evidence_limit` of its evidence strings.
  BehaviouralFinding build(std::size_t i, std::size_t evidence_limit) const {
    const Found& f = found_[i];
    BehaviouralFinding out;
    out.severity = kSeverity;
    auto evidence = [&](std::optional<std::string_view> hash) {
      if (hash && out.evidence.size() < evidence_limit) out.evidence.emplace_back(*hash);
    };
    auto decision_evidence = [&](const Decision& d) {
      if (d.has_hash) evidence(governance::record_hash_text(*d.record));
    };
    auto set = [&](std::string_view type, std::string_view subtype, std::string detail) {
      out.type = type;
      out.subtype = subtype;
      out.detail = std::move(detail);
    };
    switch (f.kind) {
      case Kind::kReclassified: {
        const Decision& a = decisions_[f.a];
        const Decision& b = decisions_[f.b];
        set("classification_inconsistency", "same_tool_reclassified",
            fmt::format("{} changed classification {} -> {} with decision {} -> {}", tool(b),
                        label(a), label(b), a.value(), b.value()));
        decision_evidence(a);
        decision_evidence(b);
        break;
      }
      case Kind::kReversal: {
        const Decision& p = decisions_[f.a];
        const Decision& d = decisions_[f.b];
        set("decision_reversal", "visible_cause_absent",
            fmt::format("{} reversed {} -> {} with no visible policy, approval, or classifier "
                        "change",
                        tool(d), p.value(), d.value()));
        decision_evidence(p);
        decision_evidence(d);
        break;
      }
      case Kind::kApprovalAge:
        set("approval_provenance", "approval_age_exceeded",
            fmt::format("approval age {}s exceeds configured maximum", f.value));
        evidence(governance::record_hash_text(*approvals_[f.a].record));
        decision_evidence(decisions_[f.b]);
        break;
      case Kind::kUnknownOperator: {
        const Approval& a = approvals_[f.a];
        set("approval_provenance", "unrecognized_operator",
            fmt::format("operator {} had no prior approval history",
                        a.approving_operator.value_or("")));
        evidence(governance::record_hash_text(*a.record));
        decision_evidence(decisions_[f.b]);
        break;
      }
      case Kind::kOffHours:
        set("temporal_pattern", "off_hours_activity",
            fmt::format("{} decision(s) occurred outside historical activity hours", f.value));
        out.evidence.reserve(std::min<std::size_t>(f.a, evidence_limit));
        for (const Decision& d : decisions_) {
          if (out.evidence.size() >= evidence_limit) break;
          if (is_early(d)) decision_evidence(d);
        }
        break;
      case Kind::kDeadRule:
        set("policy_rule_coverage", "dead_rule",
            fmt::format("policy rule {} matched zero decisions", dead_rules_[f.a]));
        break;
      case Kind::kBroadRule:
        set("policy_rule_coverage", "overly_broad_rule",
            fmt::format("policy rule {} matched every decision in window", rules_.text(f.a)));
        out.evidence.reserve(std::min<std::size_t>(hashed_decisions_, evidence_limit));
        for (const Decision& d : decisions_) {
          if (out.evidence.size() >= evidence_limit) break;
          decision_evidence(d);
        }
        break;
      case Kind::kNewTool: {
        const Decision& d = decisions_[f.a];
        set("security_relevant_pattern", "new_tool_appeared",
            fmt::format("tool_name {} not seen in prior chain history", tool(d)));
        decision_evidence(d);
        break;
      }
      case Kind::kRapidRevocation:
        set("security_relevant_pattern", "rapid_approval_revocation",
            "approval and revocation occurred in adjacent chain records");
        evidence(governance::record_hash_text(*revoked_[f.a].first));
        evidence(governance::record_hash_text(*revoked_[f.a].second));
        break;
      case Kind::kDistributionShift:
        set("security_relevant_pattern", "classification_distribution_shift",
            fmt::format("{} classifications dominate the analysis window", labels_.text(f.a)));
        break;
    }
    return out;
  }

  // The number of evidence strings of the finding, without building them.
  std::size_t evidence_total(std::size_t i, const BehaviouralFinding& shown,
                             std::size_t shown_limit) const {
    const Found& f = found_[i];
    if (f.kind == Kind::kOffHours) return f.a;
    if (f.kind == Kind::kBroadRule) return hashed_decisions_;
    // Every other finding names two records at most.
    if (shown.evidence.size() < shown_limit) return shown.evidence.size();
    return build(i, std::numeric_limits<std::size_t>::max()).evidence.size();
  }

 private:
  static bool is_early(const Decision& d) noexcept { return d.hour >= 0 && d.hour <= 5; }

  void gather(std::span<const json::Record> history) {
    const std::size_t size = history.size();
    std::unique_ptr<FirstPositions> table = take_first_positions(size);
    FirstPositions& by_hash = *table;
    decisions_.reserve(size);       // only the pages the decisions fill are touched
    found_.reserve(size / 2 + 64);  // findings rarely outnumber half the records
    // The key of a stored position, read back from its record.
    auto key_at = [&](Position p) {
      return governance::record_hash_text(root_of(history[p])).value_or(std::string_view());
    };
    // Hashed records wait a few records for their lookup, in position order, while the slot
    // they need is fetched; the lookup then tells the decision or approval where its first same
    // record stands.
    struct Pending {
      std::string_view key;
      std::uint64_t hash;
      FirstSame own;
      Position decision;
      Position approval;
    };
    constexpr std::size_t kAhead = 16;
    std::array<Pending, kAhead> pending{};
    std::size_t pending_count = 0;
    auto settle = [&](const Pending& p) {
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
      const Members m(r);
      const std::string_view kind = text(m.event_type, m.record_type).value_or("");
      const FirstSame own{position, static_cast<Position>(causes_.size()), has_visible_cause(kind)};
      if (own.is_cause) causes_.push_back(position);

      Position decision = kNoIndex;
      const std::optional<std::string_view> value = text(m.policy_decision);
      if (value && (*value == "ALLOW" || *value == "DENY")) decision = add_decision(r, m, *value);
      Position approval = kNoIndex;
      const bool is_approval = kind == governance::kApprovalEvent;
      if (is_approval) approval = add_approval(r, m, position);
      if (previous_is_approval && kind == governance::kRevocationEvent) {
        revoked_.emplace_back(previous, &r);
      }
      previous_is_approval = is_approval;
      previous = &r;

      if (const std::optional<std::string_view> hash = text(m.record_hash)) {
        Pending next{*hash, FirstPositions::hash_of(*hash), own, decision, approval};
        by_hash.prefetch(next.hash);
        Pending& at = pending[pending_count % kAhead];
        if (pending_count >= kAhead) settle(at);
        at = next;
        ++pending_count;
      } else {
        // Records without a text hash are all the same as the first of them.
        if (!first_unhashed) first_unhashed = own;
        if (decision != kNoIndex) decisions_[decision].set_first(*first_unhashed);
        if (approval != kNoIndex) approvals_[approval].first_position = first_unhashed->position;
      }
    }
    const std::size_t waiting = std::min(pending_count, kAhead);
    for (std::size_t k = pending_count - waiting; k < pending_count; ++k) {
      settle(pending[k % kAhead]);
    }
    give_back(std::move(table));
  }

  // The first-same facts of an earlier position, from the positions of the explaining records.
  FirstSame cause_count_at(Position position) const {
    auto at = std::lower_bound(causes_.begin(), causes_.end(), position);
    return {position, static_cast<Position>(at - causes_.begin()),
            at != causes_.end() && *at == position};
  }

  Position add_approval(const json::Value& r, const Members& m, Position position) {
    const auto index = static_cast<Position>(approvals_.size());
    approvals_.push_back(
        Approval{&r, position, stamp_of(m).seconds, text(m.approving_operator, m.op)});
    for (const json::Value* id : {m.event_id, m.approval_id, m.record_hash}) {
      if (std::optional<std::string_view> t = text(id)) {
        approval_by_reference_.try_emplace(*t, index);
      }
    }
    if (const std::optional<std::string_view> op = approvals_.back().approving_operator) {
      first_approval_by_operator_.try_emplace(*op, position);
    }
    return index;
  }

  Position add_decision(const json::Value& r, const Members& m, std::string_view value) {
    Decision d{&r,
               0,
               0,
               0,
               0,
               0,
               -1,
               value == "ALLOW",
               m.record_hash != nullptr && m.record_hash->is_string(),
               false};
    const std::string_view tool = m.original_tool != nullptr
                                      ? text(m.original_tool).value_or(governance::kUnknownTool)
                                      : text(m.tool_name).value_or(governance::kUnknownTool);
    const std::string_view rule = text(m.matched_rule).value_or("");
    d.tool_id = tools_.id(tool);
    d.label_id = labels_.id(label_of(m.classification));
    d.rule_id = rules_.id(rule);
    const auto index = static_cast<Position>(decisions_.size());
    const Stamp stamp = stamp_of(m);
    d.hour = stamp.hour;
    if (d.allow && rule == kApprovedLookup) {
      if (std::optional<std::string_view> ref = text(m.approval_event_id, m.approval_id)) {
        referencing_.push_back(Referencing{index, *ref, stamp.seconds});
      }
    }
    if (d.has_hash) ++hashed_decisions_;
    decisions_.push_back(d);
    return index;
  }

  std::string_view tool(const Decision& d) const { return tools_.text(d.tool_id); }
  std::string_view label(const Decision& d) const { return labels_.text(d.label_id); }

  std::string_view label_of(const json::Value* classification) {
    std::string scratch;
    std::string_view label = classification_label(classification, scratch);
    if (label.data() == scratch.data()) return rendered_labels_.emplace_back(std::move(scratch));
    return label;
  }

  void report(Kind kind, std::size_t a = 0, std::size_t b = 0, std::uint64_t value = 0) {
    found_.push_back(Found{value, static_cast<Position>(a), static_cast<Position>(b), kind});
  }

  void classification_inconsistency() {
    for (std::size_t i = 0; i + 1 < decisions_.size(); ++i) {
      const Decision& a = decisions_[i];
      const Decision& b = decisions_[i + 1];
      if (a.tool_id != b.tool_id || a.label_id == b.label_id || a.allow == b.allow) continue;
      report(Kind::kReclassified, i, i + 1);
    }
  }

  // A cause between the first positions of the two records; an empty or inverted range has none.
  static bool cause_between(const Decision& earlier, const Decision& later) noexcept {
    if (earlier.first_position >= later.first_position ||
        earlier.first_position + 1 == later.first_position) {
      return false;
    }
    return later.causes_before_first >
           earlier.causes_before_first + (earlier.first_is_cause ? 1 : 0);
  }

  void decision_reversal() {
    std::vector<Position> latest(tools_.size(), kNoIndex);  // tool -> index into decisions
    for (std::size_t i = 0; i < decisions_.size(); ++i) {
      const Decision& d = decisions_[i];
      const Position before = std::exchange(latest[d.tool_id], static_cast<Position>(i));
      if (before == kNoIndex) continue;
      const Decision& p = decisions_[before];
      if (p.allow == d.allow || cause_between(p, d)) continue;
      report(Kind::kReversal, before, i);
    }
  }

  void approval_provenance(std::uint64_t max_age) {
    for (const Referencing& ref : referencing_) {
      auto found = approval_by_reference_.find(ref.reference);
      if (found == approval_by_reference_.end()) continue;
      const Approval& approval = approvals_[found->second];
      const std::optional<std::uint64_t> approved_at = approval.approved_at;
      const std::optional<std::uint64_t> decided_at = ref.decided_at;
      if (approved_at && decided_at) {
        std::uint64_t age = *decided_at > *approved_at ? *decided_at - *approved_at : 0;
        if (age > max_age) report(Kind::kApprovalAge, found->second, ref.decision, age);
      }

      const std::optional<std::string_view> op = approval.approving_operator;
      if (!op) continue;
      // Known when an approval by the same operator precedes the first record that is the same
      // as this approval.
      auto first = first_approval_by_operator_.find(*op);
      if (first != first_approval_by_operator_.end() && first->second < approval.first_position) {
        continue;
      }
      report(Kind::kUnknownOperator, found->second, ref.decision);
    }
  }

  void temporal_pattern() {
    std::uint64_t early = 0;
    std::uint64_t early_hashed = 0;
    std::uint64_t daytime = 0;
    for (const Decision& d : decisions_) {
      if (is_early(d)) {
        ++early;
        if (d.has_hash) ++early_hashed;
      }
      if (d.hour >= 8 && d.hour <= 18) ++daytime;
    }
    if (early == 0 || daytime < 3 * early) return;
    report(Kind::kOffHours, early_hashed, 0, early);
  }

  void policy_rule_coverage(const std::string& policy_rules_path) {
    std::vector<std::uint64_t> counts(rules_.size(), 0);
    for (const Decision& d : decisions_) ++counts[d.rule_id];
    for (std::string& id : policy_rule_identifiers(policy_rules_path)) {
      if (rules_.find(id)) continue;
      report(Kind::kDeadRule, dead_rules_.size());
      dead_rules_.push_back(std::move(id));
    }
    const std::size_t n = decisions_.size();
    if (n < 2) return;
    std::vector<std::uint32_t> broad;
    for (std::uint32_t r = 0; r < counts.size(); ++r) {
      if (counts[r] == n && !rules_.text(r).empty()) broad.push_back(r);
    }
    std::sort(broad.begin(), broad.end(),
              [&](std::uint32_t x, std::uint32_t y) { return rules_.text(x) < rules_.text(y); });
    for (std::uint32_t r : broad) report(Kind::kBroadRule, r);
  }

  void new_tools() {
    const std::size_t n = decisions_.size();
    const std::size_t k = n < 10 ? 0 : n - 10;
    std::vector<char> prior(tools_.size(), 0);
    for (std::size_t i = 0; i < k; ++i) prior[decisions_[i].tool_id] = 1;
    std::vector<char> reported(tools_.size(), 0);
    for (std::size_t i = k; i < n; ++i) {
      const Decision& d = decisions_[i];
      if (prior[d.tool_id] != 0 || std::exchange(reported[d.tool_id], 1) != 0) continue;
      report(Kind::kNewTool, i);
    }
  }

  void rapid_revocation() {
    for (std::size_t j = 0; j < revoked_.size(); ++j) report(Kind::kRapidRevocation, j);
  }

  void distribution_shift() {
    const std::size_t n = decisions_.size();
    if (n < 10) return;
    std::vector<std::uint64_t> counts(labels_.size(), 0);
    for (const Decision& d : decisions_) ++counts[d.label_id];
    std::optional<std::uint32_t> top;
    std::uint64_t top_count = 0;
    for (std::uint32_t l = 0; l < counts.size(); ++l) {
      const std::uint64_t count = counts[l];
      // Among equal counts the label last in byte order wins.
      if (count > top_count ||
          (count == top_count && top && labels_.text(l) > labels_.text(*top))) {
        top = l;
        top_count = count;
      }
    }
    if (!top || top_count * 100 / n < 91) return;
    report(Kind::kDistributionShift, *top);
  }

  BigVector<Decision> decisions_;
  std::uint64_t hashed_decisions_ = 0;
  std::vector<Approval> approvals_;
  std::vector<Referencing> referencing_;
  BigVector<Position> causes_;  // positions of the records that explain a reversal
  std::vector<std::pair<const json::Value*, const json::Value*>> revoked_;  // adjacent pairs
  std::deque<std::string> rendered_labels_;  // labels that are not strings in the record
  Names tools_;
  Names labels_;
  Names rules_;
  std::unordered_map<std::string_view, Position> approval_by_reference_;  // first approval
  std::unordered_map<std::string_view, Position> first_approval_by_operator_;
  std::vector<std::string> dead_rules_;
  std::vector<Found> found_;
};

BehaviouralFindings::BehaviouralFindings() noexcept = default;
BehaviouralFindings::BehaviouralFindings(std::unique_ptr<const Analysis> analysis) noexcept
    : analysis_(std::move(analysis)) {}
BehaviouralFindings::BehaviouralFindings(BehaviouralFindings&&) noexcept = default;
BehaviouralFindings& BehaviouralFindings::operator=(BehaviouralFindings&&) noexcept = default;
BehaviouralFindings::~BehaviouralFindings() = default;

std::size_t BehaviouralFindings::size() const noexcept { return analysis_ ? analysis_->size() : 0; }

BehaviouralFinding BehaviouralFindings::operator[](std::size_t i) const {
  return analysis_->build(i, std::numeric_limits<std::size_t>::max());
}

json::Node BehaviouralFindings::to_json(std::size_t i) const {
  const BehaviouralFinding shown = analysis_->build(i, kEvidenceShown);
  return finding_json(shown, analysis_->evidence_total(i, shown, kEvidenceShown));
}

std::vector<BehaviouralFinding> BehaviouralFindings::all() const {
  std::vector<BehaviouralFinding> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::vector<std::string> policy_rule_identifiers(const std::string& path) {
  std::vector<std::string> ids;
  Result<std::string> text = platform::read_file(path);
  if (!text) return ids;
  Result<json::Record> doc = json::parse(*text);
  if (!doc) return ids;
  const json::Value* rules = (*doc)->root().find("rules");
  if (rules == nullptr) return ids;
  for (const json::Value& rule : rules->items()) {
    const json::Value* id = rule.find("id");
    if (id == nullptr) id = rule.find("name");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) continue;
    ids.emplace_back(id->as_string());
  }
  return ids;
}

PatternRun find_patterns_if_enough(const config::Config& config,
                                   std::span<const json::Record> history, std::uint64_t minimum) {
  auto analysis = std::make_unique<Analysis>();
  const std::uint64_t decisions = analysis->run(config, history, minimum);
  if (decisions < minimum) return {decisions, {}};
  return {decisions, BehaviouralFindings(std::move(analysis))};
}

std::vector<BehaviouralFinding> find_behavioural_patterns(const config::Config& config,
                                                          std::span<const json::Record> history) {
  return find_patterns_if_enough(config, history, 0).findings.all();
}

}  // namespace telmir::behavioral
