// The chain tail checks (ENV-004, ENV-005) and the active approval count (ENV-006), which reads
// the governance chain piece by piece and keeps nothing of it.

#include <fmt/format.h>

#include <cstring>

#include "canonical/preimage.h"
#include "environment/snapshot_parts.h"
#include "governance/records/records.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace telmir::environment {

namespace {

constexpr std::string_view kMissingRecordHash = "chain record missing record_hash";
constexpr std::string_view kRecordHashFailed = "record_hash verification failed";
constexpr std::string_view kEventTypePrefix = "opaque_artifact_";

// Lines that can hold an approval or revocation event: the event's type is either written
// literally or spelled with escapes. Every other line only needs to be valid.
bool may_be_approval_or_revocation(std::string_view line) noexcept {
  const char* begin = line.data();
  const char* end = begin + line.size();
  if (std::memchr(begin, '\\', line.size()) != nullptr) return true;
  if (line.size() < kEventTypePrefix.size()) return false;
  // Anchored on the prefix's rarest letter, which memchr finds quickly.
  constexpr std::size_t kAnchor = 3;  // "opa|q|ue_artifact_"
  static_assert(kEventTypePrefix[kAnchor] == 'q');
  const char* at = begin + kAnchor;
  while (at < end) {
    at = static_cast<const char*>(std::memchr(at, 'q', static_cast<std::size_t>(end - at)));
    if (at == nullptr) return false;
    const char* start = at - kAnchor;
    if (static_cast<std::size_t>(end - start) >= kEventTypePrefix.size() &&
        std::memcmp(start, kEventTypePrefix.data(), kEventTypePrefix.size()) == 0) {
      return true;
    }
    ++at;
  }
  return false;
}

std::string read_failure(const std::string& path, std::string_view text) {
  return fmt::format("failed to read chain {}: {}", path, text);
}

// The running balance of approval and revocation events over every line of the chain, never
// below zero. The chain is read piece by piece and nothing of it is kept. A read error (invalid
// UTF-8 anywhere included) comes before the first line in file order that does not parse
// ("invalid chain JSON in {}: {}").
Result<std::uint64_t> active_approval_events(const std::string& path) {
  Result<platform::OpenFile> file = platform::open_regular_file(path);
  if (!file) return fail(read_failure(path, file.error()));
  platform::JsonLinesReader lines(file->fd.get(), 0);
  std::optional<std::string> invalid;
  std::uint64_t active = 0;
  for (;;) {
    Result<std::optional<platform::FileLine>> line = lines.next();
    if (!line) return fail(read_failure(path, line.error()));
    if (!*line) break;
    const std::string_view text = (*line)->text;
    // Every byte outside the lines is ASCII and the JSON reader refuses invalid UTF-8: past a
    // line that does not parse, only UTF-8 is left to check.
    if (invalid || (json::validate(text) && !may_be_approval_or_revocation(text))) {
      if (invalid && !platform::is_valid_utf8(text)) {
        return fail(read_failure(path, platform::kFileNotUtf8));
      }
      continue;
    }
    // The full reader decides, and gives its own message for a line the fast pass refused.
    Result<json::Record> record = json::parse_padded(text);
    if (!record) {
      if (!platform::is_valid_utf8(text)) return fail(read_failure(path, platform::kFileNotUtf8));
      invalid = fmt::format("invalid chain JSON in {}: {}", path, record.error());
      continue;
    }
    if (governance::is_approval_event((*record)->root())) {
      ++active;
    } else if (governance::is_revocation_event((*record)->root()) && active > 0) {
      --active;
    }
  }
  if (invalid) return fail(std::move(*invalid));
  return active;
}

// Linkage of neighbouring records, oldest pair first; the first broken link is reported.
std::optional<std::string> linkage_problem(const std::vector<json::Record>& tail) {
  for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
    std::optional<std::string_view> hash = tail[i]->root().string_member("record_hash");
    if (!hash) return std::string(kMissingRecordHash);
    std::optional<std::string_view> prev = tail[i + 1]->root().string_member("prev_record_hash");
    if (prev != hash) {
      return fmt::format("hash linkage mismatch: expected prev_record_hash {}, got {}", *hash,
                         platform::optional_notation(prev));
    }
  }
  return std::nullopt;
}

std::optional<std::string> record_hash_problem(const std::vector<json::Record>& tail) {
  for (const json::Record& record : tail) {
    Result<std::string> computed = canonical::record_hash(record->root());
    if (!computed) return computed.error();
    if (record->root().string_member("record_hash") != *computed) {
      return std::string(kRecordHashFailed);
    }
  }
  return std::nullopt;
}

}  // namespace

EnvCheck chain_tail_check(const ChainText& chain, std::uint64_t tail_size) {
  if (!chain.exists()) return EnvCheck::pass();
  Result<std::vector<json::Record>> tail = chain.tail(tail_size);
  if (!tail) return EnvCheck::failure(kSeverityCritical, tail.error());
  // Linkage comes first: a tail with a broken link and a wrong hash reports the link.
  if (std::optional<std::string> problem = linkage_problem(*tail)) {
    return EnvCheck::failure(kSeverityCritical, std::move(*problem));
  }
  if (std::optional<std::string> problem = record_hash_problem(*tail)) {
    return EnvCheck::failure(kSeverityCritical, std::move(*problem));
  }
  return EnvCheck::pass();
}

EnvCheck check_chain_tail(const std::string& chain_path, std::uint64_t tail_size) {
  ChainBuffer buffer;
  return chain_tail_check(ChainText::load_tail(chain_path, tail_size, buffer), tail_size);
}

EnvCheck check_active_approvals(const std::string& decision_chain_path) {
  // A chain that is not there has no approvals to count.
  if (!platform::file_status(decision_chain_path)) return EnvCheck::pass();
  Result<std::uint64_t> active = active_approval_events(decision_chain_path);
  if (!active) return EnvCheck::failure(kSeverityHigh, active.error());
  EnvCheck check = EnvCheck::pass();
  check.extra.emplace("active_approval_events", json::Node::from_u64(*active));
  return check;
}

}  // namespace telmir::environment
