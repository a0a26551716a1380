#pragma once

// Whole-chain verification of the QA chain and the governance chain, offline: every line of both
// files is checked, every problem is reported with where it is (path, line, byte offset, the
// record's sequence or hash) and a stable reason code, and checking goes on after a problem so
// that one run lists them all. The QA chain also witnesses the governance chain: every
// governance record it audited must still be there, and every decision before the last one it
// mentions must have been audited.
//
// The files are read as a stream: memory does not grow with a chain's length, except for the
// set of governance record hashes the witness check keeps (48 bytes per governance record).
// Parsing, hashing and signature verification run on `jobs` threads; problems are reported in
// file order, identical for any number of threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key/key.h"
#include "platform/result.h"

namespace telmir::verify {

enum class ChainKind : std::uint8_t { kQa, kGovernance };

// "qa" or "governance".
std::string_view chain_name(ChainKind chain);

// Why a line or a chain is wrong. The codes are part of the command-line interface: scripts
// match them, so a code is never renamed or reused.
enum class Reason : std::uint8_t {
  kInvalidJson,        // the line does not parse as JSON (a blank QA line included)
  kNotAnObject,        // the line parses but is not a JSON object
  kNotCanonical,       // a QA line is not exactly the canonical form of its record
  kLineTooLong,        // a QA line is longer than 4096 bytes
  kMissingKey,         // an envelope key is missing or has the wrong JSON type
  kUnknownEventType,   // a QA event_type outside the eight record types
  kBadTimestamp,       // a QA timestamp_utc that is not YYYY-MM-DDTHH:MM:SS.mmmZ
  kSequenceGap,        // a QA sequence that is not the previous one plus 1
  kBrokenLink,         // prev_record_hash is not the previous record's record_hash
  kHashMismatch,       // record_hash does not recompute from the record
  kBadSignature,       // the signature does not decode or does not verify
  kKeyIdMismatch,      // a QA signing_key_id that is not the verifying key's identifier
  kUnsignedRecord,     // a governance record without a signature, when signatures are required
  kDuplicateRecord,    // an exact copy of an earlier record
  kHeadMismatch,       // the pinned head is no longer in the chain
  kWitnessMissing,     // a governance record the QA chain audited is not in the governance chain
  kDecisionUnaudited,  // a governance decision before the last audited one was never audited
};

// The stable text of a reason ("invalid_json", "sequence_gap", ...).
std::string_view reason_code(Reason reason);

struct Problem {
  ChainKind chain = ChainKind::kQa;
  std::string path;
  std::uint64_t line = 0;                  // 1-based line number in `path`
  std::uint64_t offset = 0;                // byte offset of the line's first byte in `path`
  std::optional<std::uint64_t> sequence;   // QA records, when readable
  std::optional<std::string> record_hash;  // governance records, when readable
  Reason reason = Reason::kInvalidJson;
  std::string message;  // one line saying what was expected and what was found
};

// The last whole record of a chain: for the QA chain its `sequence`, for the governance chain
// its position (1 for the first record of the first segment).
struct Head {
  std::uint64_t sequence = 0;
  std::string record_hash;
  friend bool operator==(const Head&, const Head&) = default;
};

// "SEQ:HASH" as printed in a summary. Error: a one-line reason.
Result<Head> parse_head(std::string_view text);
std::string format_head(const Head& head);

// A last line without its line feed: the writer may be in the middle of an append, so it is
// neither checked nor counted.
struct Pending {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct ChainSummary {
  ChainKind chain = ChainKind::kQa;
  std::vector<std::string> paths;  // the governance chain may be given as several segments
  std::uint64_t records = 0;       // whole records checked
  std::uint64_t bytes = 0;         // bytes checked (up to each file's size at open)
  std::uint64_t problems = 0;
  std::optional<Pending> pending;
  std::optional<Head> head;
};

struct Progress {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct Options {
  // QA chain: checked when a path is given; the public key is then required.
  std::optional<std::string> qa_chain;
  std::optional<key::PublicKey> qa_public_key;
  // The first record's sequence (a shipped segment); otherwise 1.
  std::optional<std::uint64_t> from_sequence;
  std::optional<Head> expect_head;

  // Governance chain segments, oldest first, checked as one sequence. Signatures are verified
  // when a key is given; `require_signatures` makes an unsigned record a problem.
  std::vector<std::string> governance_chains;
  std::optional<key::PublicKey> governance_public_key;
  bool require_signatures = false;
  std::optional<Head> expect_governance_head;

  unsigned jobs = 1;  // threads for parsing, hashing and signatures (0 counts as 1)
};

struct Report {
  std::vector<ChainSummary> chains;  // governance first when both were checked
  std::uint64_t problems() const noexcept;
};

// Receives the problems in file order (governance, then QA, then the decisions never audited)
// and, about ten times a second, the progress.
struct Sink {
  std::function<void(const Problem&)> problem;
  std::function<void(const Progress&)> progress;
};

// Verifies the chains named in `options`. An error means the verification could not run (a
// file that cannot be opened or read); problems in the chains are not errors.
Result<Report> verify_chains(const Options& options, const Sink& sink);

// A public key written as 64 hexadecimal digits, alone or on a line "public_key: HEX" (the
// text that `telmirctl key public` prints). Error: a one-line reason.
Result<key::PublicKey> parse_public_key(std::string_view text);
std::string public_key_hex(const key::PublicKey& key);

}  // namespace telmir::verify
