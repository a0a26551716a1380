/*
 * Tells the service manager started by the process about readiness, status and keep-alives by
 * sending one Unix datagram to the socket named in NOTIFY_SOCKET. from_environment reads the
 * socket name and the watchdog interval from the environment. send checks that name, builds the
 * socket address and sends the message on a new socket. A notifier with no name is disabled, and
 * its send succeeds without sending anything.
 */
#include "platform/notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/fs.h"

#if defined(__linux__)
#include <sys/socket.h>
#include <sys/un.h>
#endif

namespace telmir::platform {

ServiceNotifier::ServiceNotifier(std::string socket_name,
                                 std::optional<std::uint64_t> watchdog_usec)
    : socket_name_(std::move(socket_name)), watchdog_usec_(watchdog_usec) {}

std::optional<std::uint64_t> parse_watchdog_usec(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty string, a trailing non-digit as in "12a", an overflow and "0" all give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

ServiceNotifier ServiceNotifier::from_environment() {
#if defined(__linux__)
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An unset or empty NOTIFY_SOCKET gives a default notifier, so every later send does nothing.
  if (socket == nullptr || *socket == '\0') return {};
  std::optional<std::uint64_t> watchdog;
  if (const char* usec = std::getenv("WATCHDOG_USEC"); usec != nullptr) {
    // WATCHDOG_PID is read only when WATCHDOG_USEC is set.
    watchdog = parse_watchdog_usec(usec);
    // The manager names the process it expects keep-alives from; another one's are not ours.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
      std::string_view p(pid);
      long long value = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
      // A malformed value such as "12x", or another process's id, clears the interval while
      // leaving notifications enabled.
      if (ec != std::errc() || end != p.data() + p.size() || value != ::getpid()) {
        watchdog.reset();
      }
    }
  }
  return ServiceNotifier(socket, watchdog);
#else
  return {};
#endif
}

Result<void> ServiceNotifier::send(std::string_view message) const {
  // This also ensures that socket_name_ is non-empty below, so reading its first byte is in
  // bounds.
  if (!enabled()) return {};
#if defined(__linux__)
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or an abstract name: "@" stands for the leading NUL byte.
  if ((socket_name_[0] != '/' && socket_name_[0] != '@') ||
      socket_name_.size() >= sizeof address.sun_path) {
    return fail(os_error_text(EAFNOSUPPORT));
  }
  // sun_path starts zeroed, and the size check leaves room for a NUL after a path.
  socket_name_.copy(address.sun_path, socket_name_.size());
  // For example "/run/n" gives length offsetof + 6 + 1, while "@n" gives offsetof + 2 with a
  // leading NUL.
  if (socket_name_[0] == '@') address.sun_path[0] = '\0';
  // An abstract name is exactly as long as given; a path ends at its terminating NUL.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size() +
                                            (socket_name_[0] == '/' ? 1 : 0));

  // A new socket is opened for each message, and UniqueFd closes it on every return.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(os_error_text(errno));
  for (;;) {
    ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), length);
    if (sent >= 0) return {};
    // A send interrupted by a signal is retried, and any other error is returned as the system's
    // text.
    if (errno != EINTR) return fail(os_error_text(errno));
  }
#else
  (void)message;
  return {};
#endif
}

}  // namespace telmir::platform
