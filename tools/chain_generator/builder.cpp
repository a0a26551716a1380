// The chain builder: seals records (link, hash, signature, and damage on purpose), keeps their
// lines and writes them to a file.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "chain_generator/chain_generator.h"
#include "chain_generator/internal.h"
#include "platform/fs.h"

namespace telmir::chaingen {

namespace detail {

// `errno` is saved right after `fwrite`, because `fclose` may change it. A short write reports the
// write's error. A full write followed by a failed close reports the close's error.
Result<void> write_bytes(const std::string& path, std::string_view bytes, const char* mode) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr)
    return fail(fmt::format("cannot open {}: {}", path, platform::os_error_text(errno)));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) {
    return fail(
        fmt::format("cannot write {}: {}", path, platform::os_error_text(ok ? errno : err)));
  }
  return {};
}

}  // namespace detail

ChainBuilder::ChainBuilder(GovernanceSigner signer) : signer_(std::move(signer)) {}

Result<json::Node> ChainBuilder::append(json::Node record, const Seal& seal) {
  if (record.kind() != json::Kind::kObject) return fail("a governance record is an object");
  // An explicit `prev_record_hash` wins over everything else, even when it is null. Otherwise the
  // last record's hash is linked in, unless omission is asked for. The first record, which has no
  // last hash, gets no member.
  if (seal.prev_record_hash) {
    record.set("prev_record_hash", *seal.prev_record_hash);
  } else if (!seal.omit_prev_record_hash && last_hash_) {
    record.set("prev_record_hash", *last_hash_);
  }
  // These members are set to null before hashing, so the hash covers the record with them null.
  // `signature` and `signing_key_id` are nulled only when the record will be signed, so `kNone`
  // records never carry them.
  if (!seal.omit_record_hash) record.set("record_hash", nullptr);
  const bool signed_record = seal.signature != SignatureForm::kNone;
  if (signed_record) {
    record.set("signature", nullptr);
    record.set("signing_key_id", nullptr);
  }
  auto hash = canonical::record_hash(record);
  if (!hash) return fail(hash.error());
  // The real hash is set before the signature preimage is taken, so the signature covers the final
  // `record_hash`.
  if (!seal.omit_record_hash) record.set("record_hash", *hash);
  if (signed_record) {
    auto preimage = canonical::signature_preimage(record);
    if (!preimage) return fail(preimage.error());
    std::string signature;
    switch (seal.signature) {
      case SignatureForm::kValid:
        signature = signer_.sign(*preimage);
        break;
      case SignatureForm::kEmpty:
        break;
      case SignatureForm::kCorrupt:
        // Signing the preimage with one extra space gives a signature of the normal form that does
        // not match this record.
        signature = signer_.sign(*preimage + " ");
        break;
      case SignatureForm::kPadded:
        signature = signer_.sign(*preimage) + "==";
        break;
      case SignatureForm::kNone:
        break;
    }
    record.set("signature", signature);
    record.set("signing_key_id", signer_.key_id());
  }
  // Applied after hashing and signing, so tampering can overwrite any member, including the ones
  // just sealed.
  for (const auto& [key, value] : seal.tamper) record.set(key, value);
  lines_.push_back(json::write_compact(json::freeze(record)->root()));
  // After a record without `record_hash`, the next record gets no link. A link then comes only
  // from the seal or from `set_last_record_hash`.
  if (seal.omit_record_hash) {
    last_hash_.reset();
  } else {
    last_hash_ = *hash;
  }
  return record;
}

void ChainBuilder::append_raw_line(std::string line) { lines_.push_back(std::move(line)); }

std::string ChainBuilder::text() const { return text_from(0); }

// Sizes the output first: each line plus one line feed, so the string is allocated once. A `first`
// at or past the end gives an empty string.
std::string ChainBuilder::text_from(std::size_t first) const {
  std::string out;
  std::size_t total = 0;
  for (std::size_t i = first; i < lines_.size(); ++i) total += lines_[i].size() + 1;
  out.reserve(total);
  for (std::size_t i = first; i < lines_.size(); ++i) {
    out += lines_[i];
    out.push_back('\n');
  }
  return out;
}

Result<void> ChainBuilder::write_file(const std::string& path) const {
  return detail::write_bytes(path, text(), "wb");
}

// Mode "ab" creates a missing file and otherwise adds the bytes after its current end.
Result<void> ChainBuilder::append_to_file(const std::string& path, std::size_t first) const {
  return detail::write_bytes(path, text_from(first), "ab");
}
}  // namespace telmir::chaingen
