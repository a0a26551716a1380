#pragma once

// The QA chain writer: an append-only JSON Lines file of hash-linked records signed with the QA
// key, continued from its last line (tail.cpp), each record linked, hashed, signed and written
// whole (append.cpp), outside text shortened where a record type allows it (shortening.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "key/key.h"
#include "platform/result.h"

namespace telmir::qa {

// Longest canonical line accepted (the line feed not counted).
inline constexpr std::size_t kMaxLineBytes = 4096;

class QaChainWriter {
 public:
  // The key is copied (it cannot be moved: its destructor wipes the secret).
  QaChainWriter(std::string path, const key::QaKey& key,
                std::optional<std::string> last_record_hash, std::uint64_t next_sequence);

  const std::string& path() const noexcept { return path_; }
  const key::QaKey& key() const noexcept { return key_; }
  const std::optional<std::string>& last_record_hash() const noexcept { return last_record_hash_; }
  const std::optional<std::string>& binary_sha256() const noexcept { return binary_sha256_; }
  const std::optional<std::string>& toolchain_version() const noexcept {
    return toolchain_version_;
  }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }

  // The executable digest and toolchain version, handed over right after opening; they go into
  // the snapshot that opens a new chain.
  void set_build_info(std::string binary_sha256, std::string toolchain_version);

  // Called by `append` once the record is on disk: the next record links to it.
  void advance(std::string_view record_hash);

 private:
  std::string path_;
  key::QaKey key_;
  std::optional<std::string> last_record_hash_;
  std::optional<std::string> binary_sha256_;
  std::optional<std::string> toolchain_version_;
  std::uint64_t next_sequence_;
};

// Recovers the tail of the chain at `path` (a missing or blank file starts a new chain).
// Errors: "failed to read existing QA chain {}: {}", "invalid last QA chain record in {}: {}".
Result<QaChainWriter> open_qa_chain(const std::string& path, const key::QaKey& key);

// A new object with `event_type`, `sequence` (the writer's next) and `timestamp_utc` (now).
json::Node new_qa_record(const QaChainWriter& writer, std::string_view event_type);

// Links, hashes, signs and writes the record as one line; returns the finished record. After an
// error the writer is unchanged and nothing of the record is in the file: a write that stops
// short (a full disk) is taken back.
Result<json::Node> append(QaChainWriter& writer, json::Node record);

}  // namespace telmir::qa
