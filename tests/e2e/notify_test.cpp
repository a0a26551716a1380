// The service under a service manager: the test plays the manager's side of the notification
// protocol with a datagram socket of its own and reads what the service sends.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support/process.h"

namespace telmir::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manager's end: a bound datagram socket, by path or by abstract name.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                              (name[0] == '@' ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, or nothing when none came within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

std::vector<std::string> assignments(const std::string& message) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    if (end > at) out.push_back(message.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view prefix) {
  for (const auto& a : list) {
    if (a.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class ServiceManagerNotification : public ::testing::Test {
 protected:
  std::string ready_file() const { return inst_.scratch() + "/run/ready"; }
  Env env(Env extra) const {
    Env e = inst_.env();
    e["ORVANTE_TELMIR_HEARTBEAT_SECONDS"] = "1";
    e["ORVANTE_TELMIR_READY_FILE"] = ready_file();
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  Installation inst_;
};

TEST_F(ServiceManagerNotification, ReadyAfterTheMarkerThenStatusAndKeepAlivePerLoopCycle) {
  struct Case {
    const char* name;
    bool abstract;
  };
  for (const Case& c : {Case{"socket path", false}, Case{"abstract name", true}}) {
    SCOPED_TRACE(c.name);
    std::string name = c.abstract ? "@telmir-notify-test-" + std::to_string(::getpid())
                                  : inst_.scratch() + "/notify.sock";
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    fs::remove(ready_file());

    TelmirProcess proc(env({{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "30000000"}}), {},
                       inst_.scratch());
    auto first = manager.next(60s);
    ASSERT_TRUE(first.has_value()) << proc.stderr_text();
    // Readiness is announced only once the marker is in place.
    EXPECT_TRUE(fs::exists(ready_file()));
    auto ready = assignments(*first);
    EXPECT_TRUE(has(ready, "READY=1")) << *first;

    // Each loop cycle (at least one heartbeat each second) reports its status and a keep-alive.
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto message = manager.next(10s);
      ASSERT_TRUE(message.has_value()) << proc.stderr_text();
      auto parts = assignments(*message);
      ASSERT_TRUE(has(parts, "STATUS=")) << *message;
      EXPECT_TRUE(has(parts, "WATCHDOG=1")) << *message;
      EXPECT_FALSE(has(parts, "READY=1")) << *message;
      EXPECT_NE(message->find("decisions verified"), std::string::npos) << *message;
      EXPECT_NE(message->find("last cycle "), std::string::npos) << *message;
    }
    EXPECT_TRUE(proc.running());
    EXPECT_EQ(proc.stdout_text(), "telmir ready\n");
    EXPECT_EQ(proc.stderr_text(), "");
  }
}

TEST_F(ServiceManagerNotification, ShortWatchdogIsRaisedToThreeHeartbeats) {
  std::string name = inst_.scratch() + "/notify.sock";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  Env e = env({{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "1000000"}});
  e["ORVANTE_TELMIR_HEARTBEAT_SECONDS"] = "2";
  TelmirProcess proc(e, {}, inst_.scratch());
  auto first = manager.next(60s);
  ASSERT_TRUE(first.has_value()) << proc.stderr_text();
  auto parts = assignments(*first);
  EXPECT_TRUE(has(parts, "READY=1")) << *first;
  EXPECT_TRUE(has(parts, "WATCHDOG_USEC=6000000")) << *first;
}

TEST_F(ServiceManagerNotification, KeepAlivesOnlyWhenTheWatchdogIsThisProcesssOwn) {
  std::string name = inst_.scratch() + "/notify.sock";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  // WATCHDOG_PID names another process (1 is never the service), so no keep-alives are sent.
  TelmirProcess proc(
      env({{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "1"}}), {},
      inst_.scratch());
  auto first = manager.next(60s);
  ASSERT_TRUE(first.has_value()) << proc.stderr_text();
  EXPECT_EQ(*first, "READY=1");
  auto cycle = manager.next(10s);
  ASSERT_TRUE(cycle.has_value());
  auto parts = assignments(*cycle);
  EXPECT_TRUE(has(parts, "STATUS="));
  EXPECT_FALSE(has(parts, "WATCHDOG=1")) << *cycle;
}

TEST_F(ServiceManagerNotification, WithoutNotifySocketNothingIsSentAndOutputIsUnchanged) {
  std::string name = inst_.scratch() + "/notify.sock";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  // Only the watchdog variable: the service has nowhere to send, and runs exactly as before.
  TelmirProcess proc(env({{"WATCHDOG_USEC", "30000000"}}), {}, inst_.scratch());
  ASSERT_TRUE(proc.wait_ready(60s)) << proc.stderr_text();
  EXPECT_FALSE(manager.next(2500ms).has_value());
  EXPECT_TRUE(proc.running());
  EXPECT_EQ(proc.stdout_text(), "telmir ready\n");
  EXPECT_EQ(proc.stderr_text(), "");
  EXPECT_GT(of_type(read_qa_records(inst_.qa_chain_path()), "qa_environmental_snapshot").size(),
            1u);
}

}  // namespace
}  // namespace telmir::testing
