/*
 * Builds the texts sent to the service manager and sends them only when the notifier is enabled.
 * Send results are discarded.
 */
#include "service/manager_notice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace telmir::service {

std::string status_assignment(const CycleSummary& summary) {
  std::string conditions =
      summary.active_conditions.empty()
          ? std::string("no active conditions")
          : fmt::format("conditions {}", fmt::join(summary.active_conditions, ","));
  return fmt::format("STATUS={}; {} decisions verified; {}; last cycle {}", summary.overall,
                     summary.decisions_verified, conditions, summary.finished_utc);
}

std::string ready_message(std::optional<std::uint64_t> watchdog_usec,
                          std::uint64_t heartbeat_seconds) {
  std::string message = "READY=1";
  if (!watchdog_usec) return message;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Three heartbeats in microseconds, saturating at the maximum instead of overflowing; e.g. 20 s
  // gives 60000000.
  std::uint64_t wanted =
      heartbeat_seconds > kMax / 3'000'000 ? kMax : heartbeat_seconds * 3'000'000;
  // Only lengthens the watchdog: an interval that already covers three heartbeats is left alone.
  if (wanted > *watchdog_usec) message += fmt::format("\nWATCHDOG_USEC={}", wanted);
  message += "\nWATCHDOG=1";
  return message;
}

std::string cycle_message(const CycleSummary& summary, bool watchdog) {
  std::string message = status_assignment(summary);
  // cycle_done passes true only when the notifier reports a watchdog interval.
  if (watchdog) message += "\nWATCHDOG=1";
  return message;
}

void ManagerNotice::ready(std::uint64_t heartbeat_seconds) const {
  if (!notifier_.enabled()) return;
  (void)notifier_.send(ready_message(notifier_.watchdog_usec(), heartbeat_seconds));
}

void ManagerNotice::cycle_done(const CycleSummary& summary) const {
  if (!notifier_.enabled()) return;
  (void)notifier_.send(cycle_message(summary, notifier_.watchdog_usec().has_value()));
}

}  // namespace telmir::service
