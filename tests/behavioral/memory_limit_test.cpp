// Tables sized by the history that cannot be allocated end the run with an error, not the
// process.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "behavioral/behavioral.h"
#include "fixture.h"
#include "key/key.h"
#include "qa_chain/qa_chain.h"

namespace telmir::behavioral {
namespace {

// The process's mapped address space in bytes.
std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(BehaviouralRun, TablesThatCannotBeAllocatedAreTheRunsError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit leaves";
#endif
  testing::TempDir dir;
  config::Config config = testing::config_in(dir);
  config.behavioral_min_decisions = 0;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  auto writer = qa::open_qa_chain(config.qa_chain_path, key::QaKey(key::Seed(seed)));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // A million entries need tables of tens of megabytes; the limit leaves eight.
  const std::vector<json::Record> history(1 << 20);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t limit = address_space_in_use() + (8u << 20);
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
    Result<BehaviouralFindings> result = run_behavioural_analysis(config, history, *writer);
    if (result) _exit(1);
    _exit(result.error() == "failed to analyse 1048576 governance records: Cannot allocate memory"
              ? 0
              : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another message, 3: no limit";
}

}  // namespace
}  // namespace telmir::behavioral
