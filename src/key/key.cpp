#include "key/key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "key/key_file.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::key {
namespace {

constexpr std::string_view kBeginBoundary = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEndBoundary = "-----END PRIVATE KEY-----";
constexpr std::string_view kUnsupportedFormat =
    "unsupported signing key format; expected PKCS#8 PEM or 32 byte seed hex";

// PKCS#8 v1 prefix of an Ed25519 private key: SEQUENCE { INTEGER 0, { OID 1.3.101.112 },
// OCTET STRING { OCTET STRING (32 bytes) } }.
constexpr std::array<std::uint8_t, 16> kDerPrefix = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `pos` and its length in bytes; a byte that does not start a well-formed
// sequence is taken alone as a non-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[pos + i]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, len] = decode_at(s, start);
    if (!is_white_space(c)) break;
    start += len;
  }
  // The end is found by walking forward, remembering where the last non-space character ends.
  std::size_t end = start;
  for (std::size_t pos = start; pos < s.size();) {
    auto [c, len] = decode_at(s, pos);
    pos += len;
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(start, end - start);
}

std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    auto [c, len] = decode_at(s, pos);
    if (!is_white_space(c)) out.append(s.substr(pos, len));
    pos += len;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower_hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out(n * 2, '\0');
  sodium_bin2hex(out.data(), out.size() + 1, bytes, n);
  return out;
}

std::string describe_char(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

bool is_alphabet_char(char c, bool url_safe) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return url_safe ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// libsodium's decoder decides; this only explains a refusal it gave.
std::string describe_refusal(std::string_view text, bool url_safe, bool padded) {
  std::size_t n = 0;
  while (n < text.size() && is_alphabet_char(text[n], url_safe)) ++n;
  if (n % 4 == 1) return fmt::format("invalid length: {} base64 characters", n);
  if (!padded || n % 4 == 0) return "non-zero trailing bits";
  std::size_t needed = n % 4 == 2 ? 2 : 1;
  std::size_t have = 0;
  while (n + have < text.size() && have < needed && text[n + have] == '=') ++have;
  if (have < needed && n + have == text.size()) return "missing padding";
  if (have < needed) {
    return fmt::format("invalid character {} at offset {}", describe_char(text[n + have]),
                       n + have);
  }
  return "non-zero trailing bits";
}

Result<std::vector<std::uint8_t>> decode_base64_variant(std::string_view text, int variant,
                                                        bool url_safe, bool padded) {
  ensure_sodium();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t bin_len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &bin_len,
                             &end, variant);
  if (rc != 0) return fail(describe_refusal(text, url_safe, padded));
  // Given an end pointer the decoder stops at the first character it cannot take and still
  // reports success: anything left over is an error here.
  auto stop = static_cast<std::size_t>(end - text.data());
  if (stop != text.size()) {
    char c = text[stop];
    if (c == '=' && !padded) return fail(fmt::format("padding '=' at offset {}", stop));
    return fail(fmt::format("invalid character {} at offset {}", describe_char(c), stop));
  }
  out.resize(bin_len);
  return out;
}

Result<std::string> read_key_text(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text) return fail(text.error());
  if (!platform::is_valid_utf8(*text)) {
    sodium_memzero(text->data(), text->size());
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

// Key file text held in a string that is wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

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
  if (r[0] != 1) return false;
  for (int i = 1; i < 32; ++i) {
    if (r[i] != 0) return false;
  }
  return true;
}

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
  if (sb_neutral || ha_neutral) return sb_neutral && ha_neutral;
  return sodium_memcmp(sb, ha, 32) == 0;
}

}  // namespace

Seed::Seed(std::span<const std::uint8_t, kSeedBytes> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
Seed::Seed(const Seed& other) noexcept : bytes_(other.bytes_) {}
Seed& Seed::operator=(const Seed& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}
Seed::~Seed() { sodium_memzero(bytes_.data(), bytes_.size()); }

QaKey::QaKey(const Seed& seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_key_.bytes.data(), secret_.data(), seed.bytes().data());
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
QaKey::~QaKey() { sodium_memzero(secret_.data(), secret_.size()); }

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  return decode_base64_variant(text, sodium_base64_VARIANT_ORIGINAL, false, true);
}

Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  return decode_base64_variant(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, true, false);
}

Result<Seed> parse_signing_key(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() > 26 && trimmed.substr(0, kBeginBoundary.size()) == kBeginBoundary) {
    WipedText joined;
    std::size_t pos = 0;
    while (pos <= trimmed.size()) {
      std::size_t lf = trimmed.find('\n', pos);
      if (lf == std::string_view::npos) lf = trimmed.size();
      std::string_view line = trimmed.substr(pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 5) != "-----") joined.text.append(line);
      pos = lf + 1;
    }
    auto decoded = decode_base64(joined.text);
    if (!decoded) return fail(fmt::format("invalid PEM base64: {}", decoded.error()));
    std::vector<std::uint8_t>& der = *decoded;
    if (der.size() < kSeedBytes) {
      sodium_memzero(der.data(), der.size());
      return fail("PKCS#8 key is too short");
    }
    Seed seed(std::span<const std::uint8_t, kSeedBytes>(der.data() + der.size() - kSeedBytes,
                                                        kSeedBytes));
    sodium_memzero(der.data(), der.size());
    return seed;
  }
  WipedText digits{without_white_space(trimmed)};
  if (digits.text.size() != 2 * kSeedBytes) return fail(std::string(kUnsupportedFormat));
  Seed seed;
  for (std::size_t i = 0; i < kSeedBytes; ++i) {
    int hi = hex_value(digits.text[2 * i]);
    int lo = hex_value(digits.text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string(kUnsupportedFormat));
    seed.mutable_bytes()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return seed;
}

PublicKey public_key_from_seed(const Seed& seed) { return QaKey(seed).public_key(); }

std::string key_identifier(const PublicKey& key) {
  ensure_sodium();
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.bytes.data(), key.bytes.size());
  return "ed25519:" + lower_hex(digest, sizeof digest);
}

std::string signature_string(const Signature& signature) {
  ensure_sodium();
  char out[sodium_base64_ENCODED_LEN(kSignatureBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, signature.bytes.data(), signature.bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out);
}

Result<Signature> signature_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSignatureBytes) {
    return fail(fmt::format("expected {} bytes, got {}", kSignatureBytes, bytes.size()));
  }
  Signature sig;
  std::copy(bytes.begin(), bytes.end(), sig.bytes.begin());
  return sig;
}

Result<void> verify_signature(const PublicKey& key, std::string_view message,
                              const Signature& signature) {
  ensure_sodium();
  if (!is_canonical_scalar(signature.bytes.data() + 32)) {
    return fail("S is not a canonical scalar");
  }
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (crypto_sign_verify_detached(signature.bytes.data(), msg, message.size(), key.bytes.data()) ==
      0) {
    return {};
  }
  if (is_identity_encoding(signature.bytes.data()) && verify_identity_r(key, message, signature)) {
    return {};
  }
  return fail("signature does not match the message and public key");
}

std::string sign_qa_record(const QaKey& key, std::string_view bytes) {
  Signature sig;
  crypto_sign_detached(sig.bytes.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.secret_key().data());
  return signature_string(sig);
}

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

Result<QaKey> load_qa_signing_key(const std::string& path) {
  auto text = read_key_text(path);
  if (!text) return fail(fmt::format("failed to read QA signing key {}: {}", path, text.error()));
  WipedText owned{std::move(*text)};
  auto seed = parse_signing_key(owned.text);
  if (!seed) return fail(seed.error());
  return QaKey(*seed);
}

namespace {

Result<PublicKey> load_governance_public_key(const std::string& path) {
  auto text = read_key_text(path);
  if (!text) return fail(fmt::format("failed to read signing key {}: {}", path, text.error()));
  WipedText owned{std::move(*text)};
  auto seed = parse_signing_key(owned.text);
  if (!seed) return fail(seed.error());
  return public_key_from_seed(*seed);
}

}  // namespace

Result<std::string> governance_key_id(const std::string& path) {
  auto key = load_governance_public_key(path);
  if (!key) return fail(key.error());
  return key_identifier(*key);
}

Result<PublicKey> load_governance_verifying_key(const std::string& path) {
  return load_governance_public_key(path);
}

std::string key_file_text(const Seed& seed) {
  ensure_sodium();
  std::array<std::uint8_t, kDerPrefix.size() + kSeedBytes> der{};
  std::copy(kDerPrefix.begin(), kDerPrefix.end(), der.begin());
  std::copy(seed.bytes().begin(), seed.bytes().end(), der.begin() + kDerPrefix.size());
  char b64[sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text;
  text.reserve(119);
  text.append(kBeginBoundary)
      .append("\n")
      .append(b64)
      .append("\n")
      .append(kEndBoundary)
      .append("\n");
  sodium_memzero(der.data(), der.size());
  sodium_memzero(b64, sizeof b64);
  return text;
}

Result<Installed> install_new_file(const std::string& path, std::string_view bytes,
                                   const BeforeLink& before_link) {
  std::string dir = platform::parent_path(path);
  std::string base = dir.empty() ? path : path.substr(path.find_last_of('/') + 1);
  std::string temp = platform::join_path(dir, "." + base + ".new.XXXXXX");
  // mkstemp creates the file with mode 0600, so the key is never readable by others.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(platform::os_error_text(errno));
  auto give_up = [&](std::string message) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (auto w = platform::write_all(fd, bytes); !w) return give_up(w.error());
  if (::fsync(fd) != 0) return give_up(platform::os_error_text(errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(platform::os_error_text(err));
  }
  if (before_link) before_link(temp);
  // link() never replaces: a file that appeared at the path in the meantime wins.
  int linked = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return Installed::kAlreadyThere;
    return fail(platform::os_error_text(err));
  }
  // Make the new name durable too; a failure here leaves a complete file, so it is not an error.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Installed::kCreated;
}

Result<QaKey> ensure_qa_signing_key(const std::string& path, const BeforeLink& before_link) {
  if (platform::file_status(path)) return load_qa_signing_key(path);
  std::string parent = platform::parent_path(path);
  if (!parent.empty()) {
    auto made = platform::create_directories(parent);
    if (!made) {
      return fail(
          fmt::format("failed to create QA signing key parent {}: {}", parent, made.error()));
    }
  }
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.mutable_bytes().data(), kSeedBytes);
  WipedText text{key_file_text(seed)};
  auto installed = install_new_file(path, text.text, before_link);
  if (!installed) {
    return fail(fmt::format("failed to write QA signing key {}: {}", path, installed.error()));
  }
  // Another process created the key first: use its key, as for a key that existed.
  if (*installed == Installed::kAlreadyThere) return load_qa_signing_key(path);
  if (::chmod(path.c_str(), 0600) != 0) {
    std::fprintf(stderr, "warning: failed to chmod 0600 on QA signing key %s: %s\n", path.c_str(),
                 platform::os_error_text(errno).c_str());
  }
  return load_qa_signing_key(path);
}

Result<QaKey> ensure_qa_signing_key(const std::string& path) {
  return ensure_qa_signing_key(path, {});
}

}  // namespace telmir::key
