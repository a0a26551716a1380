// Key files: the two forms of key file text read to a seed, the seed and the QA key in memory,
// and the governance key file's identifier and public key.

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "key/internal.h"
#include "key/key.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::key {
namespace {

// Returned both for text in neither form and for hexadecimal text of the wrong length or with a
// non-digit, so a malformed hex seed gets the same message as an unknown format.
constexpr std::string_view kUnsupportedFormat =
    "unsupported signing key format; expected PKCS#8 PEM or 32 byte seed hex";

// Removes every code point that platform::is_white_space accepts. It decodes UTF-8 first, so
// multi-byte spaces are removed as well as ASCII ones.
std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    // A byte that does not start a well-formed sequence is taken alone, as content.
    char32_t c = 0;
    std::size_t len = platform::decode_utf8(s, pos, c);
    const bool space = len != 0 && platform::is_white_space(c);
    // A malformed byte is copied through as content, so it reaches hex_value and fails there
    // instead of being dropped.
    if (len == 0) len = 1;
    if (!space) out.append(s.substr(pos, len));
    pos += len;
  }
  return out;
}

// Returns -1 for every other character, including non-ASCII bytes, which parse_hex turns into the
// unsupported-format error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The PEM form: the lines that are not boundaries, joined and decoded; the seed is the last 32
// bytes.
Result<Seed> parse_pem(std::string_view trimmed) {
  // The joined base64 text is key material; WipedText zeroes it when the function returns on any
  // path.
  WipedText joined;
  std::size_t pos = 0;
  // Using <= also takes a last line that has no line feed, e.g. "ab": lf becomes 2, the line is
  // "ab" and pos becomes 3, which ends the loop.
  while (pos <= trimmed.size()) {
    std::size_t lf = trimmed.find('\n', pos);
    if (lf == std::string_view::npos) lf = trimmed.size();
    std::string_view line = trimmed.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Any line starting with five dashes is dropped wherever it appears. The other lines are
    // joined with nothing between them, so white space inside a line reaches the strict decoder
    // and is refused.
    if (line.substr(0, 5) != "-----") joined.text.append(line);
    pos = lf + 1;
  }
  auto decoded = decode_base64(joined.text);
  if (!decoded) return fail(fmt::format("invalid PEM base64: {}", decoded.error()));
  std::vector<std::uint8_t>& der = *decoded;
  // Only the length is checked, not the DER structure. The 48-byte body written by key_file_text
  // (16-byte prefix plus the seed) therefore gives back the seed it was made from.
  if (der.size() < kSeedBytes) {
    sodium_memzero(der.data(), der.size());
    return fail("PKCS#8 key is too short");
  }
  Seed seed(
      std::span<const std::uint8_t, kSeedBytes>(der.data() + der.size() - kSeedBytes, kSeedBytes));
  // The decoded DER is zeroed once the seed is copied out; the returned Seed then holds the only
  // copy.
  sodium_memzero(der.data(), der.size());
  return seed;
}

// The hexadecimal form: 64 digits once white space is gone.
Result<Seed> parse_hex(std::string_view trimmed) {
  WipedText digits{without_white_space(trimmed)};
  // The length must be exactly 64 once white space is gone, so spaces or line breaks between
  // digits are accepted.
  if (digits.text.size() != 2 * kSeedBytes) return fail(std::string(kUnsupportedFormat));
  Seed seed;
  for (std::size_t i = 0; i < kSeedBytes; ++i) {
    int hi = hex_value(digits.text[2 * i]);
    int lo = hex_value(digits.text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string(kUnsupportedFormat));
    // For example, digits "1f" give hi 1 and lo 15, so the byte is 31.
    seed.mutable_bytes()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return seed;
}

// Shared by both governance functions. Only the public key leaves this function; the file text and
// the seed are zeroed when their owners go out of scope.
Result<PublicKey> load_governance_public_key(const std::string& path) {
  auto text = platform::read_text_file(path);
  if (!text) return fail(fmt::format("failed to read signing key {}: {}", path, text.error()));
  WipedText owned{std::move(*text)};
  auto seed = parse_signing_key(owned.text);
  if (!seed) return fail(seed.error());
  return public_key_from_seed(*seed);
}

}  // namespace

// Zeroes the string's size() bytes when it is destroyed.
WipedText::~WipedText() { sodium_memzero(text.data(), text.size()); }

Seed::Seed(std::span<const std::uint8_t, kSeedBytes> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
// A copy duplicates the seed bytes; each copy is zeroed by its own destructor.
Seed::Seed(const Seed& other) noexcept : bytes_(other.bytes_) {}
Seed& Seed::operator=(const Seed& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}
Seed::~Seed() { sodium_memzero(bytes_.data(), bytes_.size()); }

QaKey::QaKey(const Seed& seed) {
  // libsodium derives the key pair deterministically, so the same seed always gives the same
  // public key and key identifier.
  crypto_sign_seed_keypair(public_key_.bytes.data(), secret_.data(), seed.bytes().data());
  // Must follow the key pair derivation, because the identifier is computed from public_key_.
  key_id_ = key_identifier(public_key_);
}
QaKey::QaKey(const QaKey& other) noexcept
    : key_id_(other.key_id_), public_key_(other.public_key_), secret_(other.secret_) {}
QaKey& QaKey::operator=(const QaKey& other) noexcept {
  key_id_ = other.key_id_;
  public_key_ = other.public_key_;
  secret_ = other.secret_;
  return *this;
}
// Only the secret key is zeroed; the identifier and public key are public.
QaKey::~QaKey() { sodium_memzero(secret_.data(), secret_.size()); }

Result<Seed> parse_signing_key(std::string_view text) {
  // Trimming first keeps leading blank lines and a final line feed from affecting the prefix test
  // or the hexadecimal length.
  std::string_view trimmed = platform::trim_white_space(text);
  // The form is chosen by prefix alone. Text that fails this test goes to the hexadecimal parser,
  // so a damaged PEM header reports the unsupported-format error.
  if (trimmed.size() > 26 && trimmed.substr(0, kBeginBoundary.size()) == kBeginBoundary) {
    return parse_pem(trimmed);
  }
  return parse_hex(trimmed);
}

// Builds a whole QaKey and keeps only its public key; the temporary's secret half is zeroed by its
// destructor.
PublicKey public_key_from_seed(const Seed& seed) { return QaKey(seed).public_key(); }

Result<std::string> governance_key_id(const std::string& path) {
  auto key = load_governance_public_key(path);
  if (!key) return fail(key.error());
  return key_identifier(*key);
}

Result<PublicKey> load_governance_verifying_key(const std::string& path) {
  return load_governance_public_key(path);
}

}  // namespace telmir::key
