// Random generation: a deterministic mix of decisions, approvals, revocations and
// configuration changes, with damage where the options ask for it.

#include <fmt/format.h>

#include <deque>

#include "canonical/canonical.h"
#include "chain_generator/chain_generator.h"
#include "platform/rfc3339.h"

namespace telmir::chaingen {
namespace {

// Small deterministic generator (splitmix64), so a chain is the same for the same seed.
class Rng {
 public:
  // The seed becomes the state directly, so any value, zero included, gives a usable sequence.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must be nonzero; the draw is the next value reduced modulo n.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Gives true for percent out of 100 draws on average: chance(0) is never true and chance(100)
  // always is.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// One tool's classification, the rule named on an allowed and on a denied decision, and its
// relative frequency among decisions.
struct ToolProfile {
  std::string_view tool;
  std::string_view category;
  std::string_view action_type;
  std::string_view allow_rule;
  std::string_view deny_rule;
  unsigned weight;
  bool needs_approval;
};

// The weights add up to 100 (30+12+10+16+12+5+8+7), so each weight is that tool's share of
// decisions in percent.
constexpr ToolProfile kTools[] = {
    {"read_file", "read", "read", "allow_read_workspace", "deny_outside_workspace", 30, false},
    {"list_dir", "read", "list", "allow_read_workspace", "deny_outside_workspace", 12, false},
    {"search_code", "read", "search", "allow_read_workspace", "deny_outside_workspace", 10, false},
    {"write_file", "write", "write", "allow_write_workspace", "deny_outside_workspace", 16, false},
    {"http_get", "network", "fetch", "approved_lookup", "deny_network_egress", 12, true},
    {"send_email", "communication", "send", "approved_lookup", "deny_network_egress", 5, true},
    {"delete_file", "destructive", "delete", "allow_write_workspace", "deny_destructive", 8, false},
    {"run_shell", "execute", "execute", "allow_write_workspace", "deny_destructive", 7, false},
};

constexpr std::string_view kOperators[] = {"alice", "bob", "carol", "dmitri"};

// Draws r below the weight total and walks the cumulative weights; for example r = 45 gives 45-30
// = 15, then 15-12 = 3, and 3 < 10 picks search_code. The final return is reached only if the walk
// misses, which r < total rules out.
const ToolProfile& pick_tool(Rng& rng) {
  unsigned total = 0;
  for (const auto& t : kTools) total += t.weight;
  auto r = static_cast<unsigned>(rng.below(total));
  for (const auto& t : kTools) {
    if (r < t.weight) return t;
    r -= t.weight;
  }
  return kTools[0];
}

std::string latency_text(Rng& rng) {
  // The base is 2 to 61; in 5% of draws up to 899 more is added. In 30% of draws one decimal digit
  // follows, as in "17.4". The draws happen in a fixed order, so the same seed gives the same
  // text.
  const std::size_t base = 2 + rng.below(60) + (rng.chance(5) ? rng.below(900) : 0);
  if (rng.chance(30)) return fmt::format("{}.{}", base, rng.below(10));
  return fmt::format("{}", base);
}

// One chain being drawn. Approvals that decisions rely on are never revoked; revoked approvals
// are never relied on, so that an undamaged chain verifies cleanly.
class RandomChain {
 public:
  // The builder and options are held by reference and must outlive this object.
  RandomChain(ChainBuilder& builder, const ChainOptions& options)
      : builder_(builder), options_(options), rng_(options.rng_seed) {}

  Result<void> run() {
    for (std::size_t i = 0; i < options_.records; ++i) {
      // Timestamps step evenly from the start time: record i is stamped start + i * gap.
      const std::int64_t now = options_.start_epoch_seconds +
                               options_.seconds_between_records * static_cast<std::int64_t>(i);
      const std::string stamp = platform::format_rfc3339_utc_seconds(now);
      Seal seal;
      // Damage is applied before the record is drawn, so a bad line lands just before record i.
      // apply_damage draws nothing from the generator, so damage leaves the content of later
      // records unchanged.
      const bool tamper = apply_damage(i, seal);
      bool is_decision = false;
      json::Node record = next_record(i, now, stamp, is_decision);
      if (tamper) {
        if (is_decision) {
          seal.tamper.emplace_back("matched_rule", json::Node("tampered_rule"));
        } else {
          seal.tamper.emplace_back("note", json::Node("tampered after hashing"));
        }
      }
      auto sealed = builder_.append(std::move(record), seal);
      if (!sealed) return fail(sealed.error());
    }
    return {};
  }

 private:
  // Sets the seal's damage for record `i` and writes a bad line before it where asked; true
  // when the record is to be changed after hashing.
  bool apply_damage(std::size_t i, Seal& seal) {
    // Several damages may name the same index; when two of them set the same seal field, the later
    // one wins.
    bool tamper = false;
    for (const Damage& d : options_.damage) {
      if (d.index != i) continue;
      switch (d.kind) {
        case DamageKind::kTamper:
          tamper = true;
          break;
        case DamageKind::kBreakLink:
          // The link is replaced with the digest of a string that no record produces.
          seal.prev_record_hash = json::Node(canonical::sha256_digest(fmt::format("broken {}", i)));
          break;
        case DamageKind::kStripSignature:
          seal.signature = SignatureForm::kNone;
          break;
        case DamageKind::kCorruptSignature:
          seal.signature = SignatureForm::kCorrupt;
          break;
        case DamageKind::kBadLine:
          // A deliberately truncated JSON object is written as its own line, ahead of the sealed
          // record.
          builder_.append_raw_line(R"({"record_type": "mediated_decision", "policy_decision": )");
          break;
      }
    }
    return tamper;
  }

  std::string random_operator() {
    return std::string(kOperators[rng_.below(std::size(kOperators))]);
  }

  // Which kind of record comes next: the first starts the proxy, a stale approval is likely
  // renewed, and the rest are mostly decisions.
  json::Node next_record(std::size_t i, std::int64_t now, const std::string& stamp,
                         bool& is_decision) {
    // The approval counts as stale once there is none, or once it is more than 6 hours (21600 s)
    // old.
    const bool approval_stale =
        !usable_approval_ || now - usable_since_ > 6 * 3600;  // well inside a day's permitted age
    // The first record is always proxy_started and draws nothing from the generator.
    if (i == 0) {
      return make_config_change("proxy_started", stamp, options_.policy_rules_hash,
                                options_.capability_registry_hash);
    }
    // A stale approval is renewed half the time, and the new one becomes the approval that
    // decisions use.
    if (approval_stale && rng_.chance(50)) {
      const std::string id = fmt::format("appr-{:06}", ++approval_number_);
      json::Node record = make_approval(
          id, random_operator(), stamp,
          rng_.chance(50) ? std::optional<std::string>("ticket-" + id) : std::nullopt);
      usable_approval_ = id;
      usable_since_ = now;
      return record;
    }
    // In about 1% of records an approval nobody relies on is issued and queued, so that only such
    // approvals are ever revoked.
    if (rng_.chance(1)) {
      const std::string id = fmt::format("appr-{:06}", ++approval_number_);
      json::Node record = make_approval(id, random_operator(), stamp);
      revocable_.push_back(id);
      return record;
    }
    // Revocations take the oldest queued approval first.
    if (!revocable_.empty() && rng_.chance(1)) {
      json::Node record = make_revocation(fmt::format("revk-{:06}", ++revocation_number_),
                                          revocable_.front(), random_operator(), stamp);
      revocable_.pop_front();
      return record;
    }
    // About 3 in 1000 of the remaining records are reloads.
    if (rng_.below(1000) < 3) {
      return make_config_change(
          rng_.chance(50) ? "classifier_reload" : "capability_registry_reload", stamp,
          options_.policy_rules_hash, options_.capability_registry_hash);
    }
    is_decision = true;
    return random_decision(i, stamp);
  }

  // A decision on a weighted tool: denied now and then (more often for tools that need an
  // approval), and denied when it needs an approval and none is usable.
  json::Node random_decision(std::size_t i, const std::string& stamp) {
    const ToolProfile& tool = pick_tool(rng_);
    DecisionSpec spec;
    // Tools that need an approval are denied in 35% of draws, others in 15%.
    const bool deny = rng_.chance(tool.needs_approval ? 35 : 15);
    spec.policy_decision = deny ? "DENY" : "ALLOW";
    spec.tool = tool.tool;
    spec.category = tool.category;
    spec.action_type = tool.action_type;
    spec.confidence_tier = rng_.chance(85) ? "high" : "medium";
    spec.matched_rule = std::string(deny ? tool.deny_rule : tool.allow_rule);
    // Once any approval exists, usable_approval_ is never cleared, so only decisions before the
    // first approval are turned into denials here.
    if (!deny && tool.needs_approval) {
      if (usable_approval_) {
        spec.approval_event_id = *usable_approval_;
      } else {
        spec.policy_decision = "DENY";
        spec.matched_rule = std::string(tool.deny_rule);
      }
    }
    // Only denials drawn at random can carry the negative constraint; a denial forced by a missing
    // approval never does.
    if (deny && rng_.chance(20)) spec.matched_negative_constraint = "no_secret_exfiltration";
    spec.latency_ms = latency_text(rng_);
    spec.timestamp_utc = stamp;
    // Records are grouped 40 to a session: i = 85 gives sess-3 and process 4002.
    spec.session_id = fmt::format("sess-{}", 1 + i / 40);
    spec.request_id = fmt::format("req-{}", i);
    spec.process_id = 4000 + i / 40;
    spec.policy_rules_hash = options_.policy_rules_hash;
    spec.capability_registry_hash = options_.capability_registry_hash;
    return make_decision(spec);
  }

  ChainBuilder& builder_;
  const ChainOptions& options_;
  Rng rng_;
  // The approval that allowed decisions cite; it is set only when a renewal is issued.
  std::optional<std::string> usable_approval_;
  std::int64_t usable_since_ = 0;
  // Approvals issued only to be revoked, oldest first.
  std::deque<std::string> revocable_;
  std::size_t approval_number_ = 0;
  std::size_t revocation_number_ = 0;
};

}  // namespace

Result<void> generate_chain(ChainBuilder& builder, const ChainOptions& options) {
  return RandomChain(builder, options).run();
}

}  // namespace telmir::chaingen
