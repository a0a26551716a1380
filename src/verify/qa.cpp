// The QA chain pass: every line must be the canonical, hashed, signed record that telmir's
// writer makes, numbered and linked on from the line before it.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "json/value.h"
#include "key/key.h"
#include "qa_chain/qa_chain.h"
#include "verify/internal.h"

namespace telmir::verify::detail {

namespace {

// Any event_type outside this list gives unknown_event_type, but the record still goes through
// every other check.
constexpr std::array<std::string_view, 8> kEventTypes = {
    "qa_spc_finding",
    "qa_behavioral_analysis",
    "qa_condition_detected",
    "qa_element_verification",
    "qa_decision_verification",
    "qa_environmental_snapshot",
    "qa_verification_backlog_warning",
    "qa_decision_verification_skipped",
};

// What the parallel phase finds on one line.
struct QaLine {
  // Each problem is emitted in file order by QaChainState::take, after the duplicate check.
  std::vector<LineProblem> problems;  // in the order the checks run
  bool readable = false;              // a JSON object
  // Set only when the member is a number text that unsigned_integer accepts.
  std::optional<std::uint64_t> sequence;
  // prev_is_null is set for a null member and prev_hash for a string one; neither is set when the
  // member is missing or of another type, which lets check_order tell a null link from an unusable
  // one.
  bool prev_is_null = false;
  std::optional<std::string> prev_hash;
  std::optional<std::string> record_hash;
  // Filled only for the two decision verification event types whose governance_record_hash
  // string_member yields a value.
  std::optional<std::string> audited;  // governance_record_hash of an audit record
  // The hash of the raw text, used to spot exact copies. It stays 0 for an oversized line, whose
  // text is not held.
  std::uint64_t fingerprint = 0;
};

// Returns a noun phrase with its article, ready to be placed inside a problem message.
std::string_view json_type_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "a boolean";
    case json::Kind::kNumber:
      return "a number";
    case json::Kind::kString:
      return "a string";
    case json::Kind::kArray:
      return "an array";
    case json::Kind::kObject:
      return "an object";
  }
  return "a value";
}

// A JSON integer text that fits 64 bits without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_integer(std::string_view text) {
  // 20 digits is the most a 64-bit value can have. A leading zero as in "07" is refused while "0"
  // is accepted. The overflow test keeps v*10+d within UINT64_MAX, so "18446744073709551616" fails
  // on its last digit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The caller guarantees that from+n is within s; is_qa_timestamp does so by checking the length
// first.
bool digits(std::string_view s, std::size_t from, std::size_t n, int low, int high) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= low && v <= high;
}

// YYYY-MM-DDTHH:MM:SS.mmmZ
bool is_qa_timestamp(std::string_view s) {
  // The text has a fixed width of 24 characters with separators at fixed places. Each field is
  // range-checked on its own: seconds may reach 60, and the day is not checked against the month,
  // so a date such as 2024-02-31 passes.
  if (s.size() != 24) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z') {
    return false;
  }
  return digits(s, 0, 4, 0, 9999) && digits(s, 5, 2, 1, 12) && digits(s, 8, 2, 1, 31) &&
         digits(s, 11, 2, 0, 23) && digits(s, 14, 2, 0, 59) && digits(s, 17, 2, 0, 60) &&
         digits(s, 20, 3, 0, 999);
}

std::size_t first_difference(std::string_view a, std::string_view b) {
  // Returns the index where the two texts first differ, or the shorter length when one is a prefix
  // of the other.
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

// key_id is derived once from the public key and compared with each record's signing_key_id.
struct QaContext {
  key::PublicKey public_key;
  std::string key_id;
};

// A string member, or a missing_key problem.
const json::Value* want(const json::Value& record, std::string_view key, json::Kind kind,
                        bool null_allowed, QaLine& out) {
  // A missing member and a member of the wrong type are both reported as missing_key, each with
  // its own message; the caller gets null in both cases.
  const json::Value* v = record.find(key);
  if (v == nullptr) {
    out.problems.push_back({Reason::kMissingKey, fmt::format("missing key '{}'", key)});
    return nullptr;
  }
  // Null is accepted only when null_allowed. The message calls every kind except kString "an
  // integer"; read_fields only asks for strings and numbers.
  if (v->kind() == kind || (null_allowed && v->is_null())) return v;
  out.problems.push_back(
      {Reason::kMissingKey, fmt::format("key '{}' must be {}{}, found {}", key,
                                        kind == json::Kind::kString ? "a string" : "an integer",
                                        null_allowed ? " or null" : "", json_type_name(*v))});
  return nullptr;
}

void check_signature(const json::Value* signature, std::string_view preimage, const QaContext& ctx,
                     QaLine& out) {
  // Decoding, byte conversion and verification each stop at their first failure with a single
  // bad_signature problem.
  if (signature == nullptr) return;  // reported as a missing key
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
  // Verifies over the same preimage from which the hash was computed.
  auto ok = key::verify_signature(ctx.public_key, preimage, *sig);
  if (!ok) {
    out.problems.push_back(
        {Reason::kBadSignature,
         fmt::format("signature does not verify with the QA public key: {}", ok.error())});
  }
}

// Whether the line is the canonical form of its record; a problem if not.
bool check_canonical(const json::Value& record, std::string_view text, QaLine& out) {
  // Renders the parsed record canonically and compares byte for byte. A failed render is itself a
  // not_canonical problem, and the false result makes check_seal build the preimage by rendering
  // instead of taking it from the line.
  auto canonical = canonical::canonical_json(record);
  const bool is_canonical = canonical && *canonical == text;
  if (!canonical) {
    out.problems.push_back({Reason::kNotCanonical, canonical.error()});
  } else if (*canonical != text) {
    // For a canonical text {"a":1} and a line {"a": 1}, the first difference is at byte 5, where
    // the line has a space.
    std::size_t at = first_difference(*canonical, text);
    out.problems.push_back(
        {Reason::kNotCanonical,
         fmt::format("the line is not the canonical form of its record (first difference at "
                     "byte {} of the line)",
                     at)});
  }
  return is_canonical;
}

// The members every QA record carries; null where missing or of the wrong type.
struct QaFields {
  const json::Value* event_type = nullptr;
  const json::Value* sequence = nullptr;
  const json::Value* timestamp = nullptr;
  const json::Value* prev = nullptr;
  const json::Value* hash = nullptr;
  const json::Value* signature = nullptr;
  const json::Value* key_id = nullptr;
};

// Reads the common members into `out` and reports the ones missing or malformed.
QaFields read_fields(const json::Value& record, QaLine& out) {
  QaFields f;
  f.event_type = want(record, "event_type", json::Kind::kString, false, out);
  f.sequence = want(record, "sequence", json::Kind::kNumber, false, out);
  f.timestamp = want(record, "timestamp_utc", json::Kind::kString, false, out);
  f.prev = want(record, "prev_record_hash", json::Kind::kString, true, out);
  f.hash = want(record, "record_hash", json::Kind::kString, false, out);
  f.signature = want(record, "signature", json::Kind::kString, false, out);
  f.key_id = want(record, "signing_key_id", json::Kind::kString, false, out);

  // A number such as 1.0, -1 or 1e3 is refused here with missing_key, and then no sequence is
  // recorded for the line.
  if (f.sequence != nullptr) {
    out.sequence = unsigned_integer(f.sequence->number_text());
    if (!out.sequence) {
      out.problems.push_back(
          {Reason::kMissingKey,
           fmt::format("key 'sequence' must be an integer, found {}", f.sequence->number_text())});
    }
  }
  std::string_view type = f.event_type ? f.event_type->as_string() : std::string_view();
  // An unknown event type does not stop the later checks on the same record.
  if (f.event_type != nullptr && std::ranges::find(kEventTypes, type) == kEventTypes.end()) {
    out.problems.push_back(
        {Reason::kUnknownEventType, fmt::format("unknown event_type \"{}\"", type)});
  }
  if (f.timestamp != nullptr && !is_qa_timestamp(f.timestamp->as_string())) {
    out.problems.push_back({Reason::kBadTimestamp,
                            fmt::format("timestamp_utc \"{}\", expected YYYY-MM-DDTHH:MM:SS.mmmZ",
                                        f.timestamp->as_string())});
  }
  if (f.prev != nullptr) {
    out.prev_is_null = f.prev->is_null();
    if (f.prev->is_string()) out.prev_hash = std::string(f.prev->as_string());
  }
  if (f.hash != nullptr) out.record_hash = std::string(f.hash->as_string());
  // Only decision verification records name a governance record, and only those are matched
  // against the witness set.
  if (type == "qa_decision_verification" || type == "qa_decision_verification_skipped") {
    if (auto g = record.string_member("governance_record_hash")) out.audited = std::string(*g);
  }
  return f;
}

// The record hash, the signing key identifier and the signature. A canonical line gives its
// preimage from its own text.
void check_seal(const json::Value& record, std::string_view text, bool is_canonical,
                const QaFields& f, const QaContext& ctx, QaLine& out) {
  std::optional<std::string> from_line;
  // Only a canonical line may give its preimage by nulling members in its own text, since that
  // text then equals a render. When the shortcut returns nothing, record_hash_preimage renders the
  // record.
  if (is_canonical) from_line = canonical_line_preimage(text);
  auto preimage = from_line ? Result<std::string>(std::move(*from_line))
                            : canonical::record_hash_preimage(record);
  // Without a preimage, none of the hash, key id or signature checks run.
  if (!preimage) {
    out.problems.push_back({Reason::kHashMismatch,
                            fmt::format("record hash cannot be computed: {}", preimage.error())});
    return;
  }
  std::string computed = canonical::sha256_digest(*preimage);
  // The comparison runs only when record_hash was a string; a missing member was already reported.
  if (f.hash != nullptr && f.hash->as_string() != computed) {
    out.problems.push_back(
        {Reason::kHashMismatch,
         fmt::format("record_hash recomputes to {}, found {}", computed, f.hash->as_string())});
  }
  if (f.key_id != nullptr && f.key_id->as_string() != ctx.key_id) {
    out.problems.push_back(
        {Reason::kKeyIdMismatch, fmt::format("signing_key_id {}, expected {} (the QA public key's)",
                                             f.key_id->as_string(), ctx.key_id)});
  }
  // The signature is checked even after a hash mismatch, so both problems are reported for the
  // same line.
  check_signature(f.signature, *preimage, ctx, out);
}

QaLine analyze(const RawLine& line, const QaContext& ctx) {
  QaLine out;
  // An oversized line has no text: it gets only line_too_long, stays unreadable and keeps
  // fingerprint 0.
  if (line.oversized) {
    out.problems.push_back(
        {Reason::kLineTooLong,
         fmt::format("line of {} bytes, expected at most {}", line.length, qa::kMaxLineBytes)});
    return out;
  }
  out.fingerprint = fingerprint(line.text);
  // A line that was held in memory but is longer than qa::kMaxLineBytes is still parsed and
  // checked after the length problem.
  if (line.length > qa::kMaxLineBytes) {
    out.problems.push_back(
        {Reason::kLineTooLong,
         fmt::format("line of {} bytes, expected at most {}", line.length, qa::kMaxLineBytes)});
  }
  if (line.text.empty()) {
    out.problems.push_back({Reason::kInvalidJson, "blank line, expected a record"});
    return out;
  }
  // parse_padded relies on the json::kPadding readable bytes that LineStream keeps after every
  // line text.
  auto parsed = json::parse_padded(line.text);
  if (!parsed) {
    out.problems.push_back({Reason::kInvalidJson, parsed.error()});
    return out;
  }
  const json::Value& record = (*parsed)->root();
  if (!record.is_object()) {
    out.problems.push_back({Reason::kNotAnObject, fmt::format("expected a JSON object, found {}",
                                                              json_type_name(record))});
    return out;
  }
  // From here on every check runs and every problem it finds is collected.
  out.readable = true;

  // check_canonical must run first, because check_seal uses its result to pick how the preimage is
  // built.
  const bool is_canonical = check_canonical(record, line.text, out);
  const QaFields fields = read_fields(record, out);
  check_seal(record, line.text, is_canonical, fields, ctx, out);
  return out;
}

// The in-order checks: sequence, links, copies, the pinned head and the witness.
class QaChainState {
 public:
  QaChainState(const Options& options, WitnessSet* witness, Emitter& out)
      : options_(options), witness_(witness), out_(out) {}

  // Must be called once per line, in file order; each check compares against the state left by
  // earlier lines.
  void take(const RawLine& line, QaLine&& found) {
    Problem base;
    base.chain = ChainKind::kQa;
    base.path = *options_.qa_chain;
    base.line = line.number;
    base.offset = line.offset;
    base.sequence = found.sequence;
    auto emit = [&](Reason reason, std::string message) {
      Problem p = base;
      p.reason = reason;
      p.message = std::move(message);
      out_.emit(p);
    };
    last_line_ = line.number;
    last_offset_ = line.offset;

    if (found.readable) {
      // An exact copy reports only duplicate_record and returns before the sequence and hash state
      // are updated, so the next line is compared with the record before the copy.
      if (auto earlier = recent_.find(found.fingerprint)) {
        emit(Reason::kDuplicateRecord,
             fmt::format("an exact copy of the record on line {}", *earlier));
        return;
      }
      // Only readable lines are remembered, so repeated garbage lines are not reported as
      // duplicates.
      recent_.add(found.fingerprint, line.number);
    }
    for (auto& p : found.problems) emit(p.reason, std::move(p.message));
    // After an unreadable line, the next line's order checks are skipped. If the first line is
    // unreadable, first_ stays true and the next readable line is checked as the first.
    if (!found.readable) {
      predecessor_unknown_ = true;
      return;
    }
    check_order(found, emit);
    check_head(found, emit);
    check_witness(found, emit);

    predecessor_unknown_ = false;
    first_ = false;
    if (found.sequence) last_sequence_ = found.sequence;
    // This may set last_hash_ to nothing, and check_order then skips the link check on the next
    // line.
    last_hash_ = found.record_hash;
    if (found.sequence && found.record_hash) head_ = Head{*found.sequence, *found.record_hash};
  }

  // After the last line: a pinned head that was never reached.
  void finish() {
    // Emits a problem only when a head is pinned and neither check_first nor check_head met its
    // sequence.
    if (!options_.expect_head || head_checked_) return;
    Problem p;
    p.chain = ChainKind::kQa;
    p.path = *options_.qa_chain;
    p.line = last_line_ == 0 ? 1 : last_line_;
    p.offset = last_offset_;
    if (head_) p.sequence = head_->sequence;
    p.reason = Reason::kHeadMismatch;
    p.message = head_ ? fmt::format("the chain ends at sequence {}, before the pinned head {}",
                                    head_->sequence, format_head(*options_.expect_head))
                      : fmt::format("the chain has no records; the pinned head is {}",
                                    format_head(*options_.expect_head));
    out_.emit(p);
  }

  const std::optional<Head>& head() const noexcept { return head_; }
  bool starts_at_first_record() const noexcept { return first_sequence_ == 1; }
  const QaWitnessRange& range() const noexcept { return range_; }

 private:
  template <class Emit>
  void check_order(const QaLine& found, Emit& emit) {
    if (first_) {
      check_first(found, emit);
      return;
    }
    // The line after an unreadable one has no known predecessor, so both its gap check and its
    // link check are skipped.
    if (predecessor_unknown_) return;
    // For example, a last sequence of 41 followed by 43 gives "expected sequence 42, found 43".
    if (found.sequence && last_sequence_ && *found.sequence != *last_sequence_ + 1) {
      emit(Reason::kSequenceGap,
           fmt::format("expected sequence {}, found {}", *last_sequence_ + 1, *found.sequence));
    }
    // A prev_record_hash of the wrong type is reported as such, not again as a link.
    if (!last_hash_ || (!found.prev_is_null && !found.prev_hash)) return;
    // A null prev_record_hash after a record with a known hash counts as a broken link.
    if (found.prev_hash != last_hash_) {
      emit(Reason::kBrokenLink, fmt::format("expected prev_record_hash {}, found {}", *last_hash_,
                                            found.prev_hash ? *found.prev_hash : "null"));
    }
  }

  template <class Emit>
  void check_first(const QaLine& found, Emit& emit) {
    // first_sequence_ stays 0 when the first record has no usable sequence, so
    // starts_at_first_record is then false.
    first_sequence_ = found.sequence.value_or(0);
    if (!found.sequence) return;
    const std::uint64_t seq = *found.sequence;
    const auto& head = options_.expect_head;
    // With from_sequence set, the first record must carry exactly that number; the link checks
    // below still apply.
    if (options_.from_sequence) {
      if (seq != *options_.from_sequence) {
        emit(Reason::kSequenceGap,
             fmt::format("expected sequence {} (the segment's first), found {}",
                         *options_.from_sequence, seq));
        return;
      }
    } else if (seq != 1 && !(head && seq == head->sequence + 1)) {
      emit(Reason::kSequenceGap,
           head ? fmt::format("expected sequence 1, or {} right after the pinned head, found {}",
                              head->sequence + 1, seq)
                : fmt::format("expected sequence 1 on the first record, found {}", seq));
      return;
    }
    // A first record must have a null link. A link of the wrong type was already reported, so it
    // is not reported again here.
    if (seq == 1) {
      if (!found.prev_is_null && found.prev_hash) {
        emit(Reason::kBrokenLink,
             fmt::format("expected prev_record_hash null on the first record, found {}",
                         *found.prev_hash));
      }
      return;
    }
    // The record after the pinned head must link to the pinned hash. A null or unusable link fails
    // too, because prev_hash is then empty.
    if (head && seq == head->sequence + 1) {
      head_checked_ = true;
      if (found.prev_hash != head->record_hash) {
        emit(Reason::kHeadMismatch,
             fmt::format("the segment does not continue the pinned head {}: prev_record_hash {}",
                         format_head(*head), found.prev_hash ? *found.prev_hash : "null"));
      }
    }
  }

  template <class Emit>
  void check_head(const QaLine& found, Emit& emit) {
    const auto& head = options_.expect_head;
    // The record at the pinned sequence must carry the pinned hash; a match in either place marks
    // the head as reached for finish.
    if (!head || !found.sequence || *found.sequence != head->sequence) return;
    head_checked_ = true;
    if (found.record_hash != head->record_hash) {
      emit(Reason::kHeadMismatch,
           fmt::format("the pinned head {} is not in the chain: record_hash {} at sequence {}",
                       format_head(*head), found.record_hash.value_or("none"), head->sequence));
    }
  }

  template <class Emit>
  void check_witness(const QaLine& found, Emit& emit) {
    // Runs only when a governance witness set was built and the record names a governance record.
    if (witness_ == nullptr || !found.audited) return;
    auto ordinal = witness_->audit(*found.audited);
    if (!ordinal) {
      emit(Reason::kWitnessMissing,
           fmt::format("governance record {} audited here is not in the governance chain",
                       *found.audited));
      return;
    }
    // Widens the range to take in every governance ordinal that QA records audit.
    range_.low = std::min(range_.low.value_or(*ordinal), *ordinal);
    range_.high = std::max(range_.high.value_or(*ordinal), *ordinal);
  }

  const Options& options_;
  WitnessSet* witness_;
  Emitter& out_;
  RecentRecords recent_;
  bool first_ = true;
  bool predecessor_unknown_ = false;
  bool head_checked_ = false;
  std::uint64_t first_sequence_ = 0;
  std::optional<std::uint64_t> last_sequence_;
  std::optional<std::string> last_hash_;
  std::optional<Head> head_;
  std::uint64_t last_line_ = 0;
  std::uint64_t last_offset_ = 0;
  QaWitnessRange range_;
};

}  // namespace

Result<QaWitnessRange> verify_qa(const Options& options, WorkerPool& pool, WitnessSet* witness,
                                 ProgressState& progress, Emitter& out) {
  auto stream = LineStream::open(*options.qa_chain);
  if (!stream) return fail(stream.error());
  // The key identifier is computed once, before any line is read.
  QaContext ctx{*options.qa_public_key, key::key_identifier(*options.qa_public_key)};
  QaChainState state(options, witness, out);
  std::vector<RawLine> lines;
  std::vector<QaLine> found;
  for (;;) {
    auto batch = stream->next_batch(lines);
    if (!batch) return fail(batch.error());
    if (lines.empty()) break;
    // A last line without its line feed may be an append in progress: it is left alone.
    if (!lines.back().terminated) {
      const RawLine& last = lines.back();
      out.summary.pending = Pending{stream->path(), last.number, last.offset, last.length};
      lines.pop_back();
    }
    // Each slot is written by exactly one index, so the parallel phase needs no locking; take then
    // runs serially in file order.
    found.assign(lines.size(), QaLine{});
    pool.run(lines.size(), [&](std::size_t i) { found[i] = analyze(lines[i], ctx); });
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      state.take(lines[i], std::move(found[i]));
      // Adds 1 for each line's line feed; every line left here is terminated.
      bytes += lines[i].length + 1;
    }
    out.summary.records += lines.size();
    out.summary.bytes += bytes;
    progress.advance(lines.size(), bytes);
  }
  state.finish();
  out.summary.head = state.head();
  QaWitnessRange range = state.range();
  // starts_at_first_record is copied in after the loop, because QaChainState tracks it apart from
  // the witness range.
  range.starts_at_first_record = state.starts_at_first_record();
  return range;
}

}  // namespace telmir::verify::detail
