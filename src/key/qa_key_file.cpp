// The QA key file: its bytes, loading it, and creating it once at the first start that finds
// none, never replacing a file and never leaving key material under a name before the file is
// complete and in place.

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "key/internal.h"
#include "key/key.h"
#include "key/key_file.h"
#include "platform/file_write.h"
#include "platform/fs.h"

namespace telmir::key {
namespace {

// PKCS#8 v1 prefix of an Ed25519 private key: SEQUENCE { INTEGER 0, { OID 1.3.101.112 },
// OCTET STRING { OCTET STRING (32 bytes) } }.
constexpr std::array<std::uint8_t, 16> kDerPrefix = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// libsodium set up, once per process. Only the random source depends on it (the Ed25519, SHA-2
// and base64 code this module uses needs no set-up), so only key creation asks.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<void> create_parent(const std::string& path) {
  std::string parent = platform::parent_path(path);
  if (parent.empty()) return {};
  auto made = platform::create_directories(parent);
  if (!made) {
    return fail(fmt::format("failed to create QA signing key parent {}: {}", parent, made.error()));
  }
  return {};
}

Result<platform::NewFile> write_new_key_file(const std::string& path,
                                             const BeforeLink& before_link) {
  if (!sodium_ready()) return fail("the random source could not be initialised");
  Seed seed;
  randombytes_buf(seed.mutable_bytes().data(), kSeedBytes);
  WipedText text{key_file_text(seed)};
  return platform::create_new_file(path, text.text, 0600, before_link);
}

}  // namespace

std::string key_file_text(const Seed& seed) {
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

Result<QaKey> load_qa_signing_key(const std::string& path) {
  auto text = platform::read_text_file(path);
  if (!text) return fail(fmt::format("failed to read QA signing key {}: {}", path, text.error()));
  WipedText owned{std::move(*text)};
  auto seed = parse_signing_key(owned.text);
  if (!seed) return fail(seed.error());
  return QaKey(*seed);
}

Result<void> set_owner_only_mode(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(platform::os_error_text(errno));
  return {};
}

Result<QaKey> ensure_qa_signing_key(const std::string& path, std::vector<std::string>& warnings,
                                    const KeyCreationSteps& steps) {
  // Where the system has no unnamed files, a start killed while creating the key may have left
  // a temporary file with a seed in it.
  platform::remove_stale_new_files(path);
  if (platform::file_status(path)) return load_qa_signing_key(path);
  if (auto made = create_parent(path); !made) return fail(made.error());
  auto written = write_new_key_file(path, steps.before_link);
  if (!written) {
    return fail(fmt::format("failed to write QA signing key {}: {}", path, written.error()));
  }
  // Another process created the key first: use its key, as for a key that existed.
  if (*written == platform::NewFile::kAlreadyThere) return load_qa_signing_key(path);
  if (auto mode = steps.set_mode(path); !mode) {
    warnings.push_back(
        fmt::format("warning: failed to chmod 0600 on QA signing key {}: {}", path, mode.error()));
  }
  return load_qa_signing_key(path);
}

Result<QaKey> ensure_qa_signing_key(const std::string& path, std::vector<std::string>& warnings) {
  return ensure_qa_signing_key(path, warnings, KeyCreationSteps{});
}

Result<QaKey> ensure_qa_signing_key(const std::string& path, const BeforeLink& before_link) {
  std::vector<std::string> dropped;
  return ensure_qa_signing_key(path, dropped, KeyCreationSteps{.before_link = before_link});
}

Result<QaKey> ensure_qa_signing_key(const std::string& path) {
  std::vector<std::string> dropped;
  return ensure_qa_signing_key(path, dropped);
}

}  // namespace telmir::key
