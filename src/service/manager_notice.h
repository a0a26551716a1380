#pragma once

// What the service tells its service manager: readiness once the first run cycle succeeded,
// then after every loop cycle a one-line status and, when the manager asked for them, a
// watchdog keep-alive. Nothing here changes what telmir writes anywhere else; a message that
// cannot be delivered is dropped (the manager then acts on its own timeouts).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/notify.h"

namespace telmir::service {

// The facts of the loop cycle that just ended.
struct CycleSummary {
  std::string overall;                         // "healthy" or "unhealthy"
  std::vector<std::string> active_conditions;  // of the cycle's snapshot
  std::uint64_t decisions_verified = 0;        // by this process so far
  std::string finished_utc;                    // when the cycle ended, RFC 3339 UTC
};

// "STATUS=unhealthy; 12 decisions verified; conditions CR-CRIT-001,CR-CRIT-005:ENV-001; last
// cycle 2026-01-01T00:00:00.000Z" (or "no active conditions").
std::string status_assignment(const CycleSummary& summary);

// The readiness message. With a watchdog shorter than three heartbeats it also asks for three
// heartbeats, so a quiet service is never taken for a hung one.
std::string ready_message(std::optional<std::uint64_t> watchdog_usec,
                          std::uint64_t heartbeat_seconds);

// The message after a loop cycle: the status, then the keep-alive when one is due.
std::string cycle_message(const CycleSummary& summary, bool watchdog);

class ManagerNotice {
 public:
  explicit ManagerNotice(platform::ServiceNotifier notifier) : notifier_(std::move(notifier)) {}

  void ready(std::uint64_t heartbeat_seconds) const;
  void cycle_done(const CycleSummary& summary) const;

 private:
  platform::ServiceNotifier notifier_;
};

}  // namespace telmir::service
