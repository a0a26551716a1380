#pragma once

// Messages to the service manager that started the process: readiness, a one-line status and
// watchdog keep-alives, each one datagram on the Unix socket named by NOTIFY_SOCKET (a path, or
// an abstract name written with a leading "@"). Without NOTIFY_SOCKET, and on macOS (launchd
// has no such protocol), nothing is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace telmir::platform {

class ServiceNotifier {
 public:
  // Sends nothing.
  ServiceNotifier() = default;
  // `socket_name` as NOTIFY_SOCKET gives it; `watchdog_usec` the manager's watchdog interval
  // when it asked this process for keep-alives.
  ServiceNotifier(std::string socket_name, std::optional<std::uint64_t> watchdog_usec);

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (keep-alives are asked of this process
  // only when WATCHDOG_PID is unset or names it).
  static ServiceNotifier from_environment();

  bool enabled() const noexcept { return !socket_name_.empty(); }
  std::optional<std::uint64_t> watchdog_usec() const noexcept { return watchdog_usec_; }

  // One datagram holding `message` (assignments separated by line feeds). Without a socket it
  // does nothing and succeeds. The error is the operating system's text.
  Result<void> send(std::string_view message) const;

 private:
  std::string socket_name_;
  std::optional<std::uint64_t> watchdog_usec_;
};

// A whole decimal number of microseconds as WATCHDOG_USEC holds it; nothing for anything else
// and for zero (no watchdog).
std::optional<std::uint64_t> parse_watchdog_usec(std::string_view text);

}  // namespace telmir::platform
