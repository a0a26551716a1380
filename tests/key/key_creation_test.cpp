// Creating the QA key file safely: a start killed at any moment leaves no key material behind
// but a whole key, a symbolic link at the key path gets the key at its target, stale temporary
// files of an earlier start go, and a mode that cannot be set is a warning for the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "key/key.h"
#include "key/key_file.h"
#include "platform/file_write.h"
#include "support/temp_dir.h"

namespace telmir::key {
namespace {

using telmir::testing::read_text;
using telmir::testing::TempDir;
using telmir::testing::write_text;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A key creation in a child process, killed `kill_after` after the child announced that it
// begins unless it has ended by then.
struct ChildRun {
  bool finished = false;  // ended on its own
  std::chrono::microseconds took{0};
};

ChildRun run_key_creation(const std::string& path, std::chrono::microseconds kill_after) {
  int ready[2];
  if (::pipe(ready) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    char go = 1;
    if (::write(ready[1], &go, 1) != 1) ::_exit(2);
    ::_exit(ensure_qa_signing_key(path).has_value() ? 0 : 1);
  }
  ::close(ready[1]);
  char go = 0;
  const bool started = child > 0 && ::read(ready[0], &go, 1) == 1;
  ::close(ready[0]);
  if (!started) {
    ADD_FAILURE() << "the child did not start";
    return {};
  }
  const auto start = Clock::now();
  ChildRun run;
  int status = 0;
  // Spinning: a sleep could not hit the microseconds in between.
  while (Clock::now() - start < kill_after) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      run.finished = true;
      break;
    }
  }
  if (!run.finished) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  run.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return run;
}

// How long a whole creation takes in a child here, the longest of a few.
std::chrono::microseconds creation_time(const TempDir& dir) {
  std::chrono::microseconds longest{0};
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir.file("calibration-" + std::to_string(i) + "/qa.pem");
    ChildRun run = run_key_creation(path, std::chrono::seconds(10));
    if (run.finished && fs::exists(path)) longest = std::max(longest, run.took);
  }
  return longest;
}

TEST(KeyCreation, KilledAtAnyMomentLeavesNoTemporaryFileAndEitherNoKeyOrAWholeOne) {
  TempDir dir;
  const std::chrono::microseconds whole = creation_time(dir);
  ASSERT_GT(whole.count(), 0) << "the key was never created in a child";
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(0, whole.count() * 3 / 2);
  int keys = 0;
  for (int run = 0; run < 50; ++run) {
    const std::string runtime = dir.file("run-" + std::to_string(run));
    const std::string path = runtime + "/qa.pem";
    const std::chrono::microseconds delay(delay_us(random));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    run_key_creation(path, delay);
    if (!fs::exists(runtime)) continue;  // killed before the directory was made
#ifndef __linux__
    // Without unnamed files a temporary file can survive the kill; the next start removes it.
    platform::remove_stale_new_files(path);
#endif
    const std::vector<std::string> names = sorted_names(runtime);
    if (names.empty()) continue;
    ASSERT_EQ(names, std::vector<std::string>{"qa.pem"});
    EXPECT_EQ(read_text(path).size(), 119u);
    auto loaded = load_qa_signing_key(path);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    ++keys;
  }
  RecordProperty("runs_that_left_a_key", keys);
}

TEST(KeyCreation, LinkToAFileNotThereYetGetsTheKeyAtItsTargetAndStaysALink) {
  struct Case {
    const char* name;
    bool absolute;
  };
  for (const Case& c : {Case{"relative link", false}, Case{"absolute link", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.file("secrets"));
    fs::create_directories(dir.file("runtime"));
    const std::string target = dir.file("secrets/qa.pem");
    const std::string link = dir.file("runtime/qa.pem");
    fs::create_symlink(c.absolute ? target : "../secrets/qa.pem", link);

    auto key = ensure_qa_signing_key(link);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(target).size(), 119u);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(sorted_names(dir.file("secrets")), std::vector<std::string>{"qa.pem"});
    EXPECT_EQ(sorted_names(dir.file("runtime")), std::vector<std::string>{"qa.pem"});

    // The next start loads the key through the link.
    auto again = ensure_qa_signing_key(link);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->key_id(), key->key_id());
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST(KeyCreation, TemporaryFilesOfAKilledStartAreRemovedAtTheNextStart) {
  const std::vector<std::string> stale = {".qa.pem.new.Ab3dE9", ".qa.pem.new.000000"};
  const std::vector<std::string> others = {".qa.pem.new.Ab3dE",  ".qa.pem.new.Ab3dE9x",
                                           ".qa.pem.new.Ab-dE9", ".other.pem.new.Ab3dE9",
                                           "qa.pem.new.Ab3dE9",  ".qa.pem.tmp.Ab3dE9"};
  for (bool key_exists : {false, true}) {
    SCOPED_TRACE(key_exists ? "key file exists" : "no key file yet");
    TempDir dir;
    const std::string path = dir.file("qa.pem");
    if (key_exists) {
      ASSERT_TRUE(ensure_qa_signing_key(path).has_value());
    }
    for (const auto& name : stale) write_text(dir.file(name), "seed material");
    for (const auto& name : others) write_text(dir.file(name), "not ours");
    auto key = ensure_qa_signing_key(path);
    ASSERT_TRUE(key.has_value()) << key.error();
    std::vector<std::string> expected = others;
    expected.push_back("qa.pem");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_names(dir.path()), expected);
  }
}

TEST(KeyCreation, ModeThatCannotBeSetIsAWarningForTheCallerAndTheKeyIsUsed) {
  TempDir dir;
  const std::string path = dir.file("qa.pem");
  KeyCreationSteps steps;
  steps.set_mode = [](const std::string&) -> Result<void> {
    return fail("Operation not permitted");
  };
  std::vector<std::string> warnings;
  ::testing::internal::CaptureStderr();
  auto key = ensure_qa_signing_key(path, warnings, steps);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "library code does not print";
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(warnings, std::vector<std::string>{"warning: failed to chmod 0600 on QA signing key " +
                                               path + ": Operation not permitted"});
  auto loaded = load_qa_signing_key(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key_id(), key->key_id());

  // Loading an existing key sets no mode and warns of nothing.
  std::vector<std::string> later;
  ASSERT_TRUE(ensure_qa_signing_key(path, later, steps).has_value());
  EXPECT_TRUE(later.empty());
}

}  // namespace
}  // namespace telmir::key
