// The stable names of the verifier's results and the texts it reads from the command line.

#include <fmt/format.h>

#include <charconv>

#include "verify/verify.h"

namespace telmir::verify {

// Every value other than kQa maps to "governance", so this is a two-way split and never fails.
std::string_view chain_name(ChainKind chain) {
  return chain == ChainKind::kQa ? "qa" : "governance";
}

// Each Reason maps to a fixed snake_case code. A value outside the listed enumerators falls out of
// the switch to "unknown", so a new Reason needs its own case here or it will be reported as
// "unknown".
std::string_view reason_code(Reason reason) {
  switch (reason) {
    case Reason::kInvalidJson:
      return "invalid_json";
    case Reason::kNotAnObject:
      return "not_an_object";
    case Reason::kNotCanonical:
      return "not_canonical";
    case Reason::kLineTooLong:
      return "line_too_long";
    case Reason::kMissingKey:
      return "missing_key";
    case Reason::kUnknownEventType:
      return "unknown_event_type";
    case Reason::kBadTimestamp:
      return "bad_timestamp";
    case Reason::kSequenceGap:
      return "sequence_gap";
    case Reason::kBrokenLink:
      return "broken_link";
    case Reason::kHashMismatch:
      return "hash_mismatch";
    case Reason::kBadSignature:
      return "bad_signature";
    case Reason::kKeyIdMismatch:
      return "key_id_mismatch";
    case Reason::kUnsignedRecord:
      return "unsigned_record";
    case Reason::kDuplicateRecord:
      return "duplicate_record";
    case Reason::kHeadMismatch:
      return "head_mismatch";
    case Reason::kWitnessMissing:
      return "witness_missing";
    case Reason::kDecisionUnaudited:
      return "decision_unaudited";
  }
  return "unknown";
}

// Sums the per-chain problem counts; a report with no chains gives zero.
std::uint64_t Report::problems() const noexcept {
  std::uint64_t n = 0;
  for (const auto& c : chains) n += c.problems;
  return n;
}

namespace {

// Accepts only digits and a to f. An empty text passes, so callers check the length first, as
// parse_head does with its fixed 71-character digest.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Unlike is_lower_hex this also takes upper-case digits, so a public key may be given in either
// case. A result of -1 marks a character that is not hexadecimal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes spaces, tabs and carriage returns from both ends, so a key file with CRLF line ends
// still yields a clean line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Needs exactly twice kPublicKeyBytes digits. Each pair becomes one byte, high digit first, so
// "a0" gives 160; any bad digit rejects the whole key.
std::optional<key::PublicKey> hex_key(std::string_view text) {
  if (text.size() != 2 * key::kPublicKeyBytes) return std::nullopt;
  key::PublicKey key;
  for (std::size_t i = 0; i < key::kPublicKeyBytes; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

}  // namespace

// Splits at the first colon. In "12:sha256:<64 hex>" the sequence is 12 and everything after the
// first colon, including the colon inside the digest, is the hash.
Result<Head> parse_head(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return fail(fmt::format("expected SEQ:HASH, got '{}'", text));
  }
  std::string_view number = text.substr(0, colon);
  std::string_view hash = text.substr(colon + 1);
  Head head;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), head.sequence);
  // The number must be non-empty, read in full by from_chars and at least 1, so "0:..." and
  // "12x:..." are rejected.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
      head.sequence == 0) {
    return fail(fmt::format("expected a sequence of at least 1 before ':', got '{}'", number));
  }
  // 71 is the seven characters of "sha256:" plus 64 digits. Only lower-case digits are allowed
  // here, unlike in public keys.
  if (hash.size() != 71 || !hash.starts_with("sha256:") || !is_lower_hex(hash.substr(7))) {
    return fail(fmt::format("expected a digest string sha256:<64 hex digits>, got '{}'", hash));
  }
  head.record_hash = std::string(hash);
  return head;
}

std::string format_head(const Head& head) {
  return fmt::format("{}:{}", head.sequence, head.record_hash);
}

// Tries each line in turn and returns the first one that, once trimmed and with an optional
// "public_key:" prefix removed, is a complete hex key. Any other lines around the key are ignored.
// The search ends after the last line, which is the one with no line feed after it.
Result<key::PublicKey> parse_public_key(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.starts_with("public_key:")) line = trim(line.substr(11));
    if (auto key = hex_key(line)) return *key;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return fail("expected 64 hexadecimal digits of an Ed25519 public key");
}

// Always lower case with two digits per byte, so the output parses back through parse_public_key.
std::string public_key_hex(const key::PublicKey& key) {
  std::string out;
  out.reserve(2 * key.bytes.size());
  for (std::uint8_t b : key.bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace telmir::verify
