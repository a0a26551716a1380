/*
 * Runs one set of `FileWatcher` tests against each backend in `kBackends`: always
 * `create_file_watcher`, plus `create_fsevents_watcher` when TELMIR_FSEVENTS_STANDIN is defined.
 * `SetUp` makes a temporary directory and a channel, and creates the watcher with a handler that
 * forwards each `WatchNotification` into the channel. Tests then wait on the receiver with
 * deadlines. The handler holds the channel's only sender, so destroying the watcher is what
 * disconnects the receiver.
 */
#include "platform/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/channel.h"
#if defined(TELMIR_FSEVENTS_STANDIN)
#include "platform/watcher_fsevents.h"
#endif

namespace telmir::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each backend this build has: the platform's own, and the FSEvents one against its stand-in.
struct Backend {
  const char* name;
  // A factory that receives the handler through which the backend delivers notifications.
  Result<std::unique_ptr<FileWatcher>> (*create)(FileWatcher::Handler);
};
const Backend kBackends[] = {
    {"platform", &create_file_watcher},
#if defined(TELMIR_FSEVENTS_STANDIN)
    {"fsevents_standin", &create_fsevents_watcher},
#endif
};

// Lets gtest print a parameter by its backend name instead of its raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class FileWatcherTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "telmir-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto [tx, rx] = make_channel<WatchNotification>();
    rx_.emplace(std::move(rx));
    // The sender is moved into the handler; the lambda is mutable so that `send` may be called on
    // the captured copy.
    auto w = GetParam().create(
        [s = std::move(tx)](WatchNotification n) mutable { s.send(std::move(n)); });
    ASSERT_TRUE(w.has_value()) << w.error();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    // The watcher is stopped before its directory is removed, so removal happens with no watcher
    // left on the directory.
    watcher_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Bounded wait for the next notification; false when none came.
  bool next(WatchNotification* out = nullptr, int ms = 5000) {
    auto got = rx_->receive_until(Clock::now() + std::chrono::milliseconds(ms));
    // A timeout and a disconnected channel both count as "nothing came".
    if (got.status != ReceiveStatus::kReceived) return false;
    if (out != nullptr) *out = std::move(*got.value);
    return true;
  }
  // Drops what arrives until the directory has been quiet for a moment.
  void settle() {
    // Each wait lasts 200 ms, so this returns only after a 200 ms gap with no notification.
    while (next(nullptr, 200)) {
    }
  }

  fs::path dir_;
  std::optional<Receiver<WatchNotification>> rx_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_P(FileWatcherTest, ReportsCreationAppendAndRemovalInAWatchedDirectory) {
  ASSERT_TRUE(watcher_->watch(dir_.string()).has_value());
  WatchNotification n;
  // The first notification after creating the file must be a change that names the file relative
  // to the watched directory. `settle` then drops the further notifications one write may produce,
  // so the next check sees the append's own notification.
  std::ofstream(dir_ / "chain.jsonl") << "{}\n";
  ASSERT_TRUE(next(&n));
  EXPECT_EQ(n.kind, WatchNotification::Kind::kChange);
  EXPECT_EQ(n.detail, "chain.jsonl");
  settle();

  std::ofstream(dir_ / "chain.jsonl", std::ios::app) << "{}\n";
  EXPECT_TRUE(next());
  settle();

  fs::remove(dir_ / "chain.jsonl");
  EXPECT_TRUE(next());
}

// Watching the same directory twice must succeed and must not stop notifications from arriving.
TEST_P(FileWatcherTest, SameDirectoryTwiceIsAllowed) {
  ASSERT_TRUE(watcher_->watch(dir_.string()).has_value());
  ASSERT_TRUE(watcher_->watch(dir_.string()).has_value());
  std::ofstream(dir_ / "a") << "x";
  EXPECT_TRUE(next());
}

// The subdirectory exists before the watch starts, and writes inside it must produce nothing
// within 300 ms: watching is not recursive.
TEST_P(FileWatcherTest, ChangesInsideSubdirectoriesAreNotReported) {
  fs::create_directory(dir_ / "sub");
  ASSERT_TRUE(watcher_->watch(dir_.string()).has_value());
  std::ofstream(dir_ / "sub" / "inner") << "x";
  EXPECT_FALSE(next(nullptr, 300));
}

TEST_P(FileWatcherTest, MissingDirectoryOrPlainFileCannotBeWatched) {
  std::ofstream(dir_ / "plain") << "x";
  for (const fs::path& p : {dir_ / "missing", dir_ / "plain"}) {
    SCOPED_TRACE(p.string());
    auto r = watcher_->watch(p.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
}

// With no watcher left, the receiver must report kDisconnected rather than time out.
TEST_P(FileWatcherTest, StoppingTheWatcherDisconnectsTheChannel) {
  ASSERT_TRUE(watcher_->watch(dir_.string()).has_value());
  watcher_.reset();
  EXPECT_EQ(rx_->receive_until(Clock::now() + std::chrono::seconds(5)).status,
            ReceiveStatus::kDisconnected);
}

// Each test name is suffixed with the backend's name, so results from different backends stay
// apart.
INSTANTIATE_TEST_SUITE_P(Backends, FileWatcherTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmir::platform
