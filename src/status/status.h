#pragma once

// The state of an installation at a glance, from the newest records of its QA chain: the last
// snapshot, the chain's head, how long ago telmir last wrote, the readiness marker and the
// decisions verified in the last hour.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/result.h"

namespace telmir::status {

enum class Verdict {
  kHealthy,    // the last snapshot is healthy and telmir keeps writing
  kUnhealthy,  // the last snapshot is unhealthy, or there is none yet
  kStalled,    // the service should be running but has written nothing for three heartbeats
};
std::string_view verdict_text(Verdict v);  // "healthy", "unhealthy", "stalled"

struct SnapshotSummary {
  std::int64_t timestamp_ms = 0;
  std::string overall;
  std::vector<std::string> active_conditions;
};

struct ChainHead {
  std::uint64_t sequence = 0;
  std::string record_hash;
  std::int64_t timestamp_ms = 0;
};

struct InstallationStatus {
  std::string qa_chain_path;
  std::optional<SnapshotSummary> last_snapshot;
  std::optional<ChainHead> head;
  std::optional<std::string> ready_file;  // as configured
  bool ready_marker_present = false;
  std::uint64_t decisions_verified_last_hour = 0;
  std::uint64_t decisions_failed_last_hour = 0;  // of those, the ones not all clear
  std::uint64_t heartbeat_seconds = 0;
  std::int64_t now_ms = 0;
  Verdict verdict = Verdict::kUnhealthy;
  std::vector<std::string> reasons;  // why the verdict is not healthy
};

// Reads the newest part of the QA chain of `config` (only as far back as the last snapshot and
// the last hour need). The service counts as one that should be running when its readiness
// marker is in place. Error: "failed to read QA chain {}: {}".
Result<InstallationStatus> read_status(const config::Config& config, std::int64_t now_ms);

// The human summary, a few lines.
std::string render_text(const InstallationStatus& status);
// One JSON object and a line feed.
std::string render_json(const InstallationStatus& status);

}  // namespace telmir::status
