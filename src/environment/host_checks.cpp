// The checks on keys, disk space, the classifier and the proxy process (ENV-002, ENV-003,
// ENV-007, ENV-008, ENV-009).

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "environment/snapshot_parts.h"
#include "key/key.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::environment {

namespace {

// Unsigned 128-bit integer, a GCC and Clang extension; __extension__ keeps pedantic builds from
// warning about it.
__extension__ typedef unsigned __int128 Wide;

// ENV-009 detail when the status file cannot be read and a running proxy is required; the failure
// is critical and blocks the first run cycle.
constexpr std::string_view kProxyRequired =
    "proxy process status unavailable and ORVANTE_TELMIR_REQUIRE_PROXY_RUNNING=true";
constexpr std::string_view kProxyDeferred =
    "proxy process check deferred until supervisor status exists";
constexpr std::string_view kProxyNotRunning = "supervisor reports proxy is not running";

// The path without its last component: "a/b/c" -> "a/b", "a" -> "", "/a" -> "/", "/" -> "/".
std::string without_last_component(const std::string& path) {
  // Trailing slashes are skipped, but a lone "/" keeps end at 1. Runs of slashes before the last
  // component go too: "a//b" finds the slash at 2, steps keep back to 1 and yields "a".
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names the same as "a/b"
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  std::size_t keep = slash;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  if (keep == 0) return "/";
  return path.substr(0, keep);
}

std::uint64_t available_mb(const FileSystemSpace& space) {
  // The product of two 64-bit counts needs 128 bits.
  Wide bytes = static_cast<Wide>(space.available_blocks) * space.fragment_size;
  // Whole mebibytes, rounded down: 1,000,000 blocks of 4096 bytes are 4,096,000,000 bytes, which
  // gives 3906. Even after the division the quotient can exceed 64 bits, so it is clamped to the
  // largest uint64_t.
  Wide mb = bytes / 1048576;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return mb > kMax ? kMax : static_cast<std::uint64_t>(mb);
}

}  // namespace

Result<FileSystemSpace> statvfs_space(const std::string& path) {
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) return fail(platform::os_error_text(errno));
  return FileSystemSpace{static_cast<std::uint64_t>(stats.f_bavail),
                         static_cast<std::uint64_t>(stats.f_frsize)};
}

// Walks upward one component at a time until a status query succeeds. A relative path whose first
// component is missing ends at "" rather than ".", and "" and "/" stop the loop because each is
// its own parent.
std::string nearest_existing_ancestor(const std::string& path) {
  std::string current = path;
  while (!platform::file_status(current)) {
    std::string parent = without_last_component(current);
    if (parent == current) break;  // "/" or "" cannot be shortened
    current = std::move(parent);
  }
  return current;
}

EnvCheck check_governance_signing_key(const std::optional<std::string>& signing_key_path) {
  // An unset key path makes ENV-002 not applicable. A key that cannot be identified fails with
  // high severity, which makes the snapshot unhealthy without blocking startup.
  if (!signing_key_path) return EnvCheck::not_applicable("GOV_SIGNING_KEY_PATH is not configured");
  Result<std::string> key_id = key::governance_key_id(*signing_key_path);
  if (!key_id) return EnvCheck::failure(kSeverityHigh, key_id.error());
  EnvCheck check = EnvCheck::pass();
  check.extra.emplace("fingerprint", json::Node(std::move(*key_id)));
  return check;
}

EnvCheck check_qa_signing_key(const std::string& qa_signing_key_path) {
  // Loading only: the snapshot must never create the key it checks.
  Result<key::QaKey> key = key::load_qa_signing_key(qa_signing_key_path);
  // Either a load failure or a failed self-check is critical and blocks the first run cycle.
  if (!key) return EnvCheck::failure(kSeverityCritical, key.error());
  Result<void> checked = key::self_check(*key);
  if (!checked) return EnvCheck::failure(kSeverityCritical, checked.error());
  return EnvCheck::pass();
}

EnvCheck check_disk_space(const std::string& runtime_dir, const FileSystemSpaceQuery& space) {
  std::string path = nearest_existing_ancestor(runtime_dir);
  // A path holding a NUL byte cannot be handed to statvfs as a C string, so it fails before the
  // query.
  if (path.find('\0') != std::string::npos) {
    return EnvCheck::failure(kSeverityHigh, fmt::format("path contains NUL byte: {}", path));
  }
  Result<FileSystemSpace> measured = space(path);
  if (!measured) {
    return EnvCheck::failure(kSeverityHigh, fmt::format("statvfs failed for {}", path));
  }
  std::uint64_t mb = available_mb(*measured);
  // A failure's detail carries the figure. While space stays below the threshold, each change in
  // it alters the fingerprint; above the threshold, only the extra value changes.
  EnvCheck check = mb < kDiskThresholdMb
                       ? EnvCheck::failure(kSeverityHigh,
                                           fmt::format("disk_available_mb below threshold: {}", mb))
                       : EnvCheck::pass();
  check.extra.emplace("disk_available_mb", json::Node::from_u64(mb));
  return check;
}

EnvCheck check_classifier_source(const std::string& repo_root) {
  std::string path = platform::join_path(repo_root, "scripts/classifier.py");
  Result<platform::FileStatus> status = platform::file_status(path);
  // A missing file, a directory and a failed status query all give the same failure.
  if (status && status->is_regular) return EnvCheck::pass();
  return EnvCheck::failure(kSeverityHigh, fmt::format("classifier source not found: {}", path));
}

EnvCheck check_proxy_process(const std::string& runtime_dir, bool require_proxy_running) {
  std::string path = platform::join_path(runtime_dir, "supervisor/services.json");
  Result<std::string> text = platform::read_text_file(path);
  if (!text) {
    if (require_proxy_running)
      return EnvCheck::failure(kSeverityCritical, std::string(kProxyRequired));
    return EnvCheck::not_applicable(std::string(kProxyDeferred));
  }
  Result<json::Record> status = json::parse(*text);
  // A status file that exists but does not parse is critical, whether or not a running proxy is
  // required.
  if (!status) {
    return EnvCheck::failure(kSeverityCritical,
                             fmt::format("invalid supervisor services.json: {}", status.error()));
  }
  const json::Value* proxy = (*status)->root().find("proxy");
  const json::Value* running = proxy != nullptr ? proxy->find("running") : nullptr;
  // Only a JSON true passes. A missing proxy member, a missing running member, false, and the
  // string "true" all fail critically.
  if (running != nullptr && running->is_bool() && running->as_bool()) return EnvCheck::pass();
  return EnvCheck::failure(kSeverityCritical, std::string(kProxyNotRunning));
}

}  // namespace telmir::environment
