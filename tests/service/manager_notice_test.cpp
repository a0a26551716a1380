/*
 * Tests what the service tells its manager. `status_assignment` builds one STATUS line from a
 * cycle summary: the state, the number of decisions verified, the active conditions or "no active
 * conditions", and the cycle time. `cycle_message` and `ready_message` add WATCHDOG lines to that
 * text. The `ServiceNotifier` tests check how a WATCHDOG_USEC value is parsed and what sending
 * does when the socket is missing or unusable.
 */
#include "service/manager_notice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/notify.h"

namespace telmir::service {
namespace {

TEST(ManagerNotice, StatusLineNamesStateDecisionsConditionsAndCycleTime) {
  CycleSummary healthy{"healthy", {}, 12, "2026-01-02T03:04:05.678Z"};
  EXPECT_EQ(status_assignment(healthy),
            "STATUS=healthy; 12 decisions verified; no active conditions; last cycle "
            "2026-01-02T03:04:05.678Z");
  // Conditions are joined with commas and no spaces, in the order given, and a code with a suffix
  // such as ":ENV-001" is printed whole.
  CycleSummary unhealthy{
      "unhealthy", {"CR-CRIT-001", "CR-CRIT-005:ENV-001"}, 0, "2026-01-02T03:04:05.678Z"};
  EXPECT_EQ(status_assignment(unhealthy),
            "STATUS=unhealthy; 0 decisions verified; conditions CR-CRIT-001,CR-CRIT-005:ENV-001; "
            "last cycle 2026-01-02T03:04:05.678Z");
  // The ping is appended on its own line only when the caller asks for it, so the text sent
  // otherwise is the bare status line.
  EXPECT_EQ(cycle_message(healthy, true), status_assignment(healthy) + "\nWATCHDOG=1");
  EXPECT_EQ(cycle_message(healthy, false), status_assignment(healthy));
}

// The expected strings treat heartbeat as seconds: three beats of 30 s make 90 000 000 µs. A
// watchdog at or above that is left alone and only pinged. A shorter one, such as 60 000 000, is
// replaced by 90 000 000. With a heartbeat of UINT64_MAX the raised value stops at UINT64_MAX
// instead of wrapping.
TEST(ManagerNotice, ReadinessRaisesAWatchdogShorterThanThreeHeartbeats) {
  struct Case {
    std::optional<std::uint64_t> watchdog;
    std::uint64_t heartbeat;
    const char* expected;
  } cases[] = {
      {std::nullopt, 30, "READY=1"},
      {90'000'000, 30, "READY=1\nWATCHDOG=1"},
      {120'000'000, 30, "READY=1\nWATCHDOG=1"},
      {60'000'000, 30, "READY=1\nWATCHDOG_USEC=90000000\nWATCHDOG=1"},
      {1, UINT64_MAX, "READY=1\nWATCHDOG_USEC=18446744073709551615\nWATCHDOG=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ready_message(c.watchdog, c.heartbeat), c.expected);
  }
}

// Only a value made entirely of digits and above zero that fits in 64 bits is accepted. An empty
// string, zero, a sign, a unit suffix, leading white space and a 20-digit overflow are all
// refused.
TEST(ServiceNotifier, WatchdogIntervalIsAPositiveWholeNumber) {
  EXPECT_EQ(platform::parse_watchdog_usec("30000000"), 30'000'000u);
  for (const char* bad : {"", "0", "-5", "12s", " 5", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::parse_watchdog_usec(bad).has_value());
  }
}

// Without NOTIFY_SOCKET the notifier stays disabled even when WATCHDOG_USEC is set, and its send
// succeeds without doing anything. These variables are process-wide, so WATCHDOG_USEC is removed
// again before the next test.
TEST(ServiceNotifier, SendsNothingWithoutASocketAndRefusesARelativeName) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "1000", 1);
  auto from_env = platform::ServiceNotifier::from_environment();
  EXPECT_FALSE(from_env.enabled());
  EXPECT_TRUE(from_env.send("READY=1").has_value());
  ::unsetenv("WATCHDOG_USEC");

  // A socket name that is not absolute is refused at send time, and so is an absolute path whose
  // directory does not exist.
  platform::ServiceNotifier relative("notify.sock", std::nullopt);
  EXPECT_FALSE(relative.send("READY=1").has_value());
  platform::ServiceNotifier nobody("/nonexistent-dir/notify.sock", std::nullopt);
  EXPECT_FALSE(nobody.send("READY=1").has_value());
}

}  // namespace
}  // namespace telmir::service
