// The governance chain pass: the rules telmir's structural integrity check applies to each
// decision, applied here to every record of every segment, as one sequence.

#include <fmt/format.h>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "governance/records/records.h"
#include "json/value.h"
#include "key/key.h"
#include "platform/text.h"
#include "verify/internal.h"

namespace telmir::verify::detail {

namespace {

// What analyze finds in one line on its own, with no chain state, so lines can be analyzed in
// parallel; take later emits the problems and applies the links in line order.
struct GovernanceLine {
  std::vector<LineProblem> problems;
  bool blank = false;
  bool readable = false;  // a JSON object
  bool decision = false;
  std::optional<std::string> record_hash;  // when a string
  std::optional<std::string> prev_hash;    // when a string
  // Set for every non-blank line that fits; take uses it only for readable records, to spot exact
  // copies.
  std::uint64_t fingerprint = 0;
};

struct GovernanceContext {
  std::optional<key::PublicKey> public_key;
  bool require_signatures = false;
};

std::string_view without_carriage_return(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// A signature counts only as a non-empty string, and a missing one is a problem only when
// signatures are required. Without a public key a present signature is not checked. Otherwise each
// step (decoding, reading the Ed25519 bytes, building the preimage, verifying) stops at its first
// failure with one kBadSignature problem.
void check_signature(const json::Value& record, const GovernanceContext& ctx, GovernanceLine& out) {
  const json::Value* signature = record.find("signature");
  const bool signed_record =
      signature != nullptr && signature->is_string() && !signature->as_string().empty();
  if (!signed_record) {
    if (ctx.require_signatures) {
      out.problems.push_back({Reason::kUnsignedRecord, "the record has no signature"});
    }
    return;
  }
  if (!ctx.public_key) return;
  auto bytes = key::decode_base64url(signature->as_string());
  if (!bytes) {
    out.problems.push_back(
        {Reason::kBadSignature, fmt::format("invalid signature base64url: {}", bytes.error())});
    return;
  }
  auto sig = key::signature_from_bytes(*bytes);
  if (!sig) {
    out.problems.push_back(
        {Reason::kBadSignature, fmt::format("invalid Ed25519 signature bytes: {}", sig.error())});
    return;
  }
  auto preimage = canonical::signature_preimage(record);
  if (!preimage) {
    out.problems.push_back({Reason::kBadSignature, preimage.error()});
    return;
  }
  auto ok = key::verify_signature(*ctx.public_key, *preimage, *sig);
  if (!ok) {
    out.problems.push_back(
        {Reason::kBadSignature, fmt::format("signature verification failed: {}", ok.error())});
  }
}

// Oversized lines are reported without parsing, and blank ones are only flagged. For a readable
// object the hashes are kept even when record_hash does not recompute, so links are still checked
// past a bad record.
GovernanceLine analyze(const RawLine& line, const GovernanceContext& ctx) {
  GovernanceLine out;
  if (line.oversized) {
    out.problems.push_back(
        {Reason::kLineTooLong, fmt::format("line of {} bytes is too long to check", line.length)});
    return out;
  }
  std::string_view text = without_carriage_return(line.text);
  if (platform::is_blank_line(text)) {
    out.blank = true;
    return out;
  }
  // Taken from the text without its carriage return, so two copies that differ only in that byte
  // count as the same.
  out.fingerprint = fingerprint(text);
  auto parsed = json::parse_padded(text);
  if (!parsed) {
    out.problems.push_back({Reason::kInvalidJson, parsed.error()});
    return out;
  }
  const json::Value& record = (*parsed)->root();
  if (!record.is_object()) {
    out.problems.push_back({Reason::kNotAnObject, "expected a JSON object"});
    return out;
  }
  out.readable = true;
  out.decision = governance::is_decision_record(record);
  if (auto h = governance::record_hash_text(record)) out.record_hash = std::string(*h);
  if (auto p = record.string_member("prev_record_hash")) out.prev_hash = std::string(*p);

  auto computed = canonical::record_hash(record);
  if (!computed) {
    out.problems.push_back({Reason::kHashMismatch,
                            fmt::format("record hash cannot be computed: {}", computed.error())});
  } else if (out.record_hash != *computed) {
    out.problems.push_back(
        {Reason::kHashMismatch, fmt::format("record_hash recomputes to {}, found {}", *computed,
                                            platform::optional_notation(out.record_hash))});
  }
  check_signature(record, ctx, out);
  return out;
}

// Carries the links from one non-blank line to the next across all segments, so take must see
// lines in file order, segment after segment, and finish must come once after the last.
class GovernanceChainState {
 public:
  GovernanceChainState(const Options& options, WitnessSet* witness, Emitter& out)
      : options_(options), witness_(witness), out_(out) {}

  void take(const std::string& path, std::uint16_t segment, const RawLine& line,
            GovernanceLine&& found) {
    if (found.blank) return;
    // Counts every non-blank line from 1, unreadable ones included; a pinned head's sequence is
    // compared with this number.
    ++position_;
    Problem base;
    base.chain = ChainKind::kGovernance;
    base.path = path;
    base.line = line.number;
    base.offset = line.offset;
    base.record_hash = found.record_hash;
    auto emit = [&](Reason reason, std::string message) {
      Problem p = base;
      p.reason = reason;
      p.message = std::move(message);
      out_.emit(p);
    };
    // Kept so finish can place a head problem at the last non-blank line.
    last_ = base;

    if (found.readable) {
      // A copy is reported alone and returns before the link state changes. For records A, B, a
      // copy of B, then C, record C is checked against B's hash.
      if (auto earlier = recent_.find(found.fingerprint)) {
        emit(Reason::kDuplicateRecord,
             fmt::format("an exact copy of the record on line {}", *earlier));
        return;
      }
      recent_.add(found.fingerprint, line.number);
    }
    for (auto& p : found.problems) emit(p.reason, std::move(p.message));
    // Its hash is unknown, so the next readable record's prev_record_hash is not checked.
    if (!found.readable) {
      predecessor_unknown_ = true;
      return;
    }
    // last_hash_ starts empty, so the first record must carry no string prev_record_hash unless an
    // unreadable line came before it. The link carries over between segments, so each segment's
    // first record must point at the previous segment's last.
    if (!predecessor_unknown_ && found.prev_hash != last_hash_) {
      emit(Reason::kBrokenLink, fmt::format("expected prev_record_hash {}, found {}",
                                            platform::optional_notation(last_hash_),
                                            platform::optional_notation(found.prev_hash)));
    }
    check_head(found, emit);
    // Only records whose record_hash digest_bytes accepts are witnessed; segment and line are
    // stored narrowed.
    if (witness_ != nullptr && found.record_hash) {
      if (auto digest = digest_bytes(*found.record_hash)) {
        WitnessEntry entry;
        entry.hash = *digest;
        entry.offset = line.offset;
        entry.line = static_cast<std::uint32_t>(line.number);
        entry.segment = segment;
        entry.flags = found.decision ? kDecision : 0;
        witness_->add(entry);
      }
    }
    predecessor_unknown_ = false;
    last_hash_ = found.record_hash;
    // A readable record without a record_hash leaves no head until a later record has one.
    if (found.record_hash) {
      head_ = Head{position_, *found.record_hash};
    } else {
      head_.reset();
    }
  }

  void finish() {
    const auto& pin = options_.expect_governance_head;
    if (!pin || head_checked_) return;
    Problem p = last_.value_or(Problem{});
    if (!last_) {
      p.chain = ChainKind::kGovernance;
      p.path = options_.governance_chains.back();
      p.line = 1;
    }
    p.reason = Reason::kHeadMismatch;
    p.message = fmt::format("the chain ends at record {}, before the pinned head {}", position_,
                            format_head(*pin));
    out_.emit(p);
  }

  const std::optional<Head>& head() const noexcept { return head_; }

 private:
  template <class Emit>
  void check_head(const GovernanceLine& found, Emit& emit) {
    const auto& pin = options_.expect_governance_head;
    // Compared only at the record whose position equals the pinned sequence; a pin with sequence 5
    // is checked at the fifth non-blank line.
    if (!pin || position_ != pin->sequence) return;
    head_checked_ = true;
    if (found.record_hash != pin->record_hash) {
      emit(Reason::kHeadMismatch,
           fmt::format("the pinned head {} is not in the chain: record {} has record_hash {}",
                       format_head(*pin), position_, found.record_hash.value_or("none")));
    }
  }

  const Options& options_;
  WitnessSet* witness_;
  Emitter& out_;
  RecentRecords recent_;
  std::uint64_t position_ = 0;
  bool predecessor_unknown_ = false;
  bool head_checked_ = false;
  std::optional<std::string> last_hash_;
  std::optional<Head> head_;
  std::optional<Problem> last_;
};

}  // namespace

// One GovernanceChainState spans all segments, so the chain links across them. Each batch is
// analyzed in parallel, then given to take one line at a time in order, since links and duplicates
// depend on earlier lines.
Result<void> verify_governance(const Options& options, WorkerPool& pool, WitnessSet* witness,
                               ProgressState& progress, Emitter& out) {
  GovernanceContext ctx{options.governance_public_key, options.require_signatures};
  GovernanceChainState state(options, witness, out);
  std::vector<RawLine> lines;
  std::vector<GovernanceLine> found;
  for (std::size_t segment = 0; segment < options.governance_chains.size(); ++segment) {
    const std::string& path = options.governance_chains[segment];
    auto stream = LineStream::open(path);
    if (!stream) return fail(stream.error());
    const bool last_segment = segment + 1 == options.governance_chains.size();
    for (;;) {
      auto batch = stream->next_batch(lines);
      if (!batch) return fail(batch.error());
      if (lines.empty()) break;
      // An unterminated, non-blank last line of the last segment is noted as pending and left out
      // of every count; elsewhere such a line is checked like any other.
      if (!lines.back().terminated) {
        const RawLine& last = lines.back();
        // Only the live segment can be in the middle of an append; an older one is complete.
        if (last_segment && !platform::is_blank_line(last.text)) {
          out.summary.pending = Pending{path, last.number, last.offset, last.length};
          lines.pop_back();
        }
      }
      found.assign(lines.size(), GovernanceLine{});
      pool.run(lines.size(), [&](std::size_t i) { found[i] = analyze(lines[i], ctx); });
      std::uint64_t bytes = 0;
      std::uint64_t records = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Bytes include the line feed of terminated lines; records count the non-blank lines,
        // whether they have problems or not.
        bytes += lines[i].length + (lines[i].terminated ? 1 : 0);
        if (!found[i].blank) ++records;
        state.take(path, static_cast<std::uint16_t>(segment), lines[i], std::move(found[i]));
      }
      out.summary.records += records;
      out.summary.bytes += bytes;
      progress.advance(records, bytes);
    }
  }
  state.finish();
  out.summary.head = state.head();
  return {};
}

}  // namespace telmir::verify::detail
