// Append: the writer's state, and a record linked to its predecessor, hashed, signed and written
// as one whole line to the chain file, opened for that record only.

#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "platform/clock.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "qa_chain/internal.h"
#include "qa_chain/writer.h"

namespace telmir::qa {
namespace {

int open_for_append(const std::string& path) {
  // Opening an existing file without O_CREAT skips the creation path in the kernel (which locks
  // the directory); a missing file is then created as usual.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// The chain file opened for appending. The directory is made only after an open failed: an
// existing one needs no work on every record, and a failure is still reported as the directory
// error or the open error, as when the directory is made first.
Result<platform::UniqueFd> open_chain_file(const std::string& path) {
  platform::UniqueFd fd(open_for_append(path));
  if (fd.get() >= 0) return fd;
  int open_err = errno;
  std::string parent = platform::parent_path(path);
  if (!parent.empty()) {
    auto made = platform::create_directories(parent);
    if (!made) {
      return fail(fmt::format("failed to create QA chain directory {}: {}", parent, made.error()));
    }
    platform::UniqueFd again(open_for_append(path));
    if (again.get() >= 0) return again;
    open_err = errno;
  }
  return fail(
      fmt::format("failed to open QA chain {}: {}", path, platform::os_error_text(open_err)));
}

// Appends one finished line (text and line feed) to the file, opened for this record only.
Result<void> write_line(const std::string& path, std::string& line) {
  auto fd = open_chain_file(path);
  if (!fd) return fail(fd.error());
  // Text and line feed in one write, so no record can be left without its line feed for the
  // next one to be glued to; a write that stops short is taken back whole.
  line.push_back('\n');
  auto written = platform::append_and_close(std::move(*fd), path, line);
  line.pop_back();
  if (!written) return fail(fmt::format("failed to append QA chain record: {}", written.error()));
  return {};
}

// The envelope members that `complete` fills in, in the order of their slots below.
enum Slot : std::size_t { kPrevRecordHash, kRecordHash, kSignature, kSigningKeyId, kSlots };
constexpr std::string_view kSlotKeys[kSlots] = {"prev_record_hash", "record_hash", "signature",
                                                "signing_key_id"};

// Keeps the first member of each envelope key (only a record put together member by member can
// have one twice).
void drop_repeated_envelope_members(json::Node::Members& members) {
  std::size_t seen[kSlots] = {};
  std::erase_if(members, [&](const auto& m) {
    for (std::size_t k = 0; k < kSlots; ++k) {
      if (m.first == kSlotKeys[k]) return seen[k]++ != 0;
    }
    return false;
  });
}

// The member of each envelope slot, appended (null) where the record has none yet; a repeated
// envelope key keeps its first member. Indexes, so that appending cannot leave a dangling slot.
std::array<std::size_t, kSlots> envelope_slots(json::Node::Members& members) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::array<std::size_t, kSlots> at;
  at.fill(kNone);
  bool repeated = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].first;
    // All four keys start with 'p', 'r' or 's': most members are passed over on one byte.
    if (key.empty() || (key[0] != 'p' && key[0] != 'r' && key[0] != 's')) continue;
    for (std::size_t k = 0; k < kSlots; ++k) {
      if (key != kSlotKeys[k]) continue;
      if (at[k] == kNone) {
        at[k] = i;
      } else {
        repeated = true;
      }
    }
  }
  if (repeated) {
    drop_repeated_envelope_members(members);
    return envelope_slots(members);
  }
  for (std::size_t k = 0; k < kSlots; ++k) {
    if (at[k] == kNone) {
      at[k] = members.size();
      members.emplace_back(std::string(kSlotKeys[k]), json::Node(nullptr));
    }
  }
  return at;
}

// Steps that make the record complete: link, hash, sign, identify. The canonical line goes to
// `line`.
// The record is rendered once, with `record_hash`, `signature` and `signing_key_id` null: that
// text is the hash preimage and the text signed, and since the values put in need no escaping,
// replacing the three nulls gives the same bytes as rendering the finished record again.
Result<void> complete(const QaChainWriter& writer, json::Node& record, std::string& line) {
  json::Node::Members& members = record.members();
  const std::array<std::size_t, kSlots> slot = envelope_slots(members);
  const auto& last = writer.last_record_hash();
  members[slot[kPrevRecordHash]].second = last ? json::Node(*last) : json::Node(nullptr);
  for (Slot k : {kRecordHash, kSignature, kSigningKeyId}) members[slot[k]].second = nullptr;

  canonical::ValuePosition nulls[] = {
      {kSlotKeys[kRecordHash]}, {kSlotKeys[kSignature]}, {kSlotKeys[kSigningKeyId]}};
  // The preimage is only needed while the line is made: one buffer per thread serves them all.
  thread_local std::string preimage;
  preimage.clear();
  auto rendered = canonical::append_canonical_json(record, preimage, nulls);
  if (!rendered) return fail(rendered.error());
  for (const auto& n : nulls) {
    if (n.at == std::string::npos) return fail("QA chain record must be an object");
  }
  std::string hash = canonical::sha256_digest(preimage);
  std::string signature = key::sign_qa_record(writer.key(), preimage);
  const std::string& key_id = writer.key().key_id();

  // The three keys sort in this order, so their values appear in it too.
  const std::string* values[] = {&hash, &signature, &key_id};
  line.clear();
  // One more byte for the line feed the file gets with it.
  line.reserve(preimage.size() + hash.size() + signature.size() + key_id.size() + 7);
  std::size_t from = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    line.append(preimage, from, nulls[k].at - from);
    line.push_back('"');
    line.append(*values[k]);
    line.push_back('"');
    from = nulls[k].at + 4;  // past "null"
  }
  line.append(preimage, from);
  members[slot[kRecordHash]].second = json::Node(std::move(hash));
  members[slot[kSignature]].second = json::Node(std::move(signature));
  members[slot[kSigningKeyId]].second = json::Node(key_id);
  return {};
}

}  // namespace

QaChainWriter::QaChainWriter(std::string path, const key::QaKey& key,
                             std::optional<std::string> last_record_hash,
                             std::uint64_t next_sequence)
    : path_(std::move(path)),
      key_(key),
      last_record_hash_(std::move(last_record_hash)),
      next_sequence_(next_sequence) {}

void QaChainWriter::set_build_info(std::string binary_sha256, std::string toolchain_version) {
  binary_sha256_ = std::move(binary_sha256);
  toolchain_version_ = std::move(toolchain_version);
}

void QaChainWriter::advance(std::string_view record_hash) {
  // Assigned, not replaced: the hash of every record has the same length, so the text the
  // writer keeps is reused.
  if (last_record_hash_) {
    last_record_hash_->assign(record_hash);
  } else {
    last_record_hash_.emplace(record_hash);
  }
  ++next_sequence_;
}

json::Node new_qa_record(const QaChainWriter& writer, std::string_view event_type) {
  json::Node record = json::Node::object();
  // Room for the fields of the largest record type and the envelope, so that building and
  // completing the record never moves its members.
  record.members().reserve(20);
  record.set("event_type", json::Node(std::string(event_type)));
  record.set("sequence", json::Node::from_u64(writer.next_sequence()));
  record.set("timestamp_utc", platform::utc_now_rfc3339_ms());
  return record;
}

Result<json::Node> complete_and_write(QaChainWriter& writer, json::Node record, bool may_shorten) {
  if (record.kind() != json::Kind::kObject) return fail("QA chain record must be an object");
  // The line is only needed until it is written: one buffer per thread serves every record.
  thread_local std::string line;
  auto completed = complete(writer, record, line);
  if (!completed) return fail(completed.error());
  if (line.size() > kMaxLineBytes && may_shorten) {
    shorten_to_fit(record, line.size());
    completed = complete(writer, record, line);
    if (!completed) return fail(completed.error());
  }
  if (line.size() > kMaxLineBytes) {
    return fail(
        fmt::format("QA chain record exceeds 4KB atomic append limit: {} bytes", line.size()));
  }
  auto written = write_line(writer.path(), line);
  if (!written) return fail(written.error());
  writer.advance(record.find("record_hash")->text());
  return record;
}

Result<json::Node> append(QaChainWriter& writer, json::Node record) {
  return complete_and_write(writer, std::move(record), false);
}

}  // namespace telmir::qa
