// Signatures and their encodings: strict base64 decoding, key identifiers, signature strings,
// signing QA records, the key self-check and standard Ed25519 verification.

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "key/key.h"

namespace telmir::key {
namespace {

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// sodium_bin2hex also writes a terminating zero byte, which lands on the string's own terminator;
// hence size()+1. Thirty-two bytes give 64 digits.
std::string lower_hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out(n * 2, '\0');
  sodium_bin2hex(out.data(), out.size() + 1, bytes, n);
  return out;
}

// Printable ASCII other than space is quoted. Space, control characters and non-ASCII bytes are
// shown in hex, e.g. a space becomes "byte 0x20".
std::string describe_char(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

// The two alphabets differ only in their last two characters.
bool is_alphabet_char(char c, bool url_safe) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return url_safe ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// libsodium's decoder decides; this only explains a refusal it gave.
std::string describe_refusal(std::string_view text, bool url_safe, bool padded) {
  std::size_t n = 0;
  while (n < text.size() && is_alphabet_char(text[n], url_safe)) ++n;
  // A final group with one character cannot hold a whole byte; e.g. 5 characters give "invalid
  // length: 5 base64 characters".
  if (n % 4 == 1) return fmt::format("invalid length: {} base64 characters", n);
  // With a valid length and no padding expected, or a complete final group, the remaining reason
  // for a refusal is the trailing bits.
  if (!padded || n % 4 == 0) return "non-zero trailing bits";
  // Two leftover characters need "==" and three need "=", e.g. "QQ" needs 2.
  std::size_t needed = n % 4 == 2 ? 2 : 1;
  std::size_t have = 0;
  while (n + have < text.size() && have < needed && text[n + have] == '=') ++have;
  // The text ended before the padding was complete.
  if (have < needed && n + have == text.size()) return "missing padding";
  // Something other than '=' stands where padding belongs.
  if (have < needed) {
    return fmt::format("invalid character {} at offset {}", describe_char(text[n + have]),
                       n + have);
  }
  return "non-zero trailing bits";
}

Result<std::vector<std::uint8_t>> decode_base64_variant(std::string_view text, int variant,
                                                        bool url_safe, bool padded) {
  // An upper bound on the decoded size: 86 characters give 21*3+3 = 66 bytes, which is at least
  // 64.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t bin_len = 0;
  const char* end = nullptr;
  // No characters are ignored, so white space anywhere ends decoding and is reported below.
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &bin_len,
                             &end, variant);
  if (rc != 0) return fail(describe_refusal(text, url_safe, padded));
  // Given an end pointer the decoder stops at the first character it cannot take and still
  // reports success: anything left over is an error here.
  auto stop = static_cast<std::size_t>(end - text.data());
  if (stop != text.size()) {
    char c = text[stop];
    // In the unpadded variant, '=' gets its own message instead of the generic invalid-character
    // one.
    if (c == '=' && !padded) return fail(fmt::format("padding '=' at offset {}", stop));
    return fail(fmt::format("invalid character {} at offset {}", describe_char(c), stop));
  }
  // Shrinks the buffer to the bytes actually decoded.
  out.resize(bin_len);
  return out;
}

// The bytes are little-endian, so they are compared from index 31 down and the first difference
// decides. Only S strictly below the group order passes; equality returns false.
bool is_canonical_scalar(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

// R encoded as the neutral element (y = 1). libsodium refuses such an R outright as a small-order
// point; the standard rule accepts it when [S]B equals [h]A, so that case is decided here.
bool is_identity_encoding(const std::uint8_t* r) {
  // Matches only the exact 32-byte encoding 01 00 … 00.
  if (r[0] != 1) return false;
  for (int i = 1; i < 32; ++i) {
    if (r[i] != 0) return false;
  }
  return true;
}

// Computes h as SHA-512(R || A || message) reduced mod L. With R the neutral element, the check
// [S]B = R + [h]A reduces to [S]B = [h]A, which is tested here.
bool verify_identity_r(const PublicKey& key, std::string_view message, const Signature& sig) {
  std::uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.bytes.data(), 32);
  crypto_hash_sha512_update(&st, key.bytes.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  crypto_hash_sha512_final(&st, digest);
  std::uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, digest);
  std::uint8_t sb[32];
  std::uint8_t ha[32];
  // Both calls refuse a result that is the neutral element (a zero scalar here).
  bool sb_neutral = crypto_scalarmult_ed25519_base_noclamp(sb, sig.bytes.data() + 32) != 0;
  bool ha_neutral = crypto_scalarmult_ed25519_noclamp(ha, h, key.bytes.data()) != 0;
  // When either product is refused, its output is not compared; the two sides are equal only if
  // both were refused.
  if (sb_neutral || ha_neutral) return sb_neutral && ha_neutral;
  // Compares the two encodings with libsodium's constant-time comparison.
  return sodium_memcmp(sb, ha, 32) == 0;
}

}  // namespace

// Standard alphabet with padding required; used for PEM bodies.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  return decode_base64_variant(text, sodium_base64_VARIANT_ORIGINAL, false, true);
}

// URL-safe alphabet with no padding allowed; used for signature strings.
Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  return decode_base64_variant(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, true, false);
}

// The result is "ed25519:" plus 64 digits, 72 characters in all.
std::string key_identifier(const PublicKey& key) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.bytes.data(), key.bytes.size());
  return "ed25519:" + lower_hex(digest, sizeof digest);
}

std::string signature_string(const Signature& signature) {
  // The buffer size includes a terminating zero; 64 bytes encode to 86 characters plus the zero,
  // where the string construction stops.
  char out[sodium_base64_ENCODED_LEN(kSignatureBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, signature.bytes.data(), signature.bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out);
}

Result<Signature> signature_from_bytes(std::span<const std::uint8_t> bytes) {
  // Only the length is checked here; the content is judged by verify_signature.
  if (bytes.size() != kSignatureBytes) {
    return fail(fmt::format("expected {} bytes, got {}", kSignatureBytes, bytes.size()));
  }
  Signature sig;
  std::copy(bytes.begin(), bytes.end(), sig.bytes.begin());
  return sig;
}

Result<void> verify_signature(const PublicKey& key, std::string_view message,
                              const Signature& signature) {
  // Checked first so that a non-canonical S gets its own message.
  if (!is_canonical_scalar(signature.bytes.data() + 32)) {
    return fail("S is not a canonical scalar");
  }
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (crypto_sign_verify_detached(signature.bytes.data(), msg, message.size(), key.bytes.data()) ==
      0) {
    return {};
  }
  // Reached only when libsodium refuses. Only an R encoded as the neutral element gets the
  // standard-rule check.
  if (is_identity_encoding(signature.bytes.data()) && verify_identity_r(key, message, signature)) {
    return {};
  }
  return fail("signature does not match the message and public key");
}

std::string sign_qa_record(const QaKey& key, std::string_view bytes) {
  Signature sig;
  // Ed25519 signing is deterministic, so the same key and bytes always give the same signature
  // string.
  crypto_sign_detached(sig.bytes.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.secret_key().data());
  return signature_string(sig);
}

// Round-trips through the string form, so encoding, strict decoding, the length check and
// verification are all exercised. A failure at any stage gets the same prefix.
Result<void> self_check(const QaKey& key) {
  std::string text = sign_qa_record(key, kSelfCheckMessage);
  auto bytes = decode_base64url(text);
  if (!bytes) return fail(fmt::format("QA signing key self-check failed: {}", bytes.error()));
  auto sig = signature_from_bytes(*bytes);
  if (!sig) return fail(fmt::format("QA signing key self-check failed: {}", sig.error()));
  auto ok = verify_signature(key.public_key(), kSelfCheckMessage, *sig);
  if (!ok) return fail(fmt::format("QA signing key self-check failed: {}", ok.error()));
  return {};
}

}  // namespace telmir::key
