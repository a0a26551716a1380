// `telmir --once` with inputs that are not regular files, and with a chain larger than the
// memory it may use: each gives its operation's error or its check's failure, never a hang, an
// endless read or a terminated process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "support/process.h"

extern char** environ;

namespace telmir::testing {
namespace {

namespace fs = std::filesystem;

enum class Special { kFifo, kLinkToDevZero };

// Puts a FIFO or a symbolic link to /dev/zero at `path`, in place of anything there.
void make_special(const std::string& path, Special kind) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  if (kind == Special::kFifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
  }
}

std::string snapshot_detail(const Installation& inst, const std::string& check) {
  const auto snapshots =
      of_type(read_qa_records(inst.qa_chain_path()), "qa_environmental_snapshot");
  if (snapshots.empty()) return "<no snapshot>";
  const json::Value* checks = snapshots.front()->root().find("checks");
  const json::Value* c = checks != nullptr ? checks->find(check) : nullptr;
  if (c == nullptr) return "<no check>";
  return std::string(c->string_member("detail").value_or("<no detail>"));
}

struct InputCase {
  const char* name;
  std::function<std::string(const Installation&)> path;
  Env extra;
  int status;
  // What the run must show, given the path: a text its standard error holds, or a check's
  // detail in the first snapshot.
  std::function<std::string(const std::string&)> stderr_holds = {};
  const char* check = nullptr;
  std::function<std::string(const std::string&)> detail = {};
};

std::vector<InputCase> input_cases() {
  auto not_regular = [](std::string tmpl) {
    return [tmpl](const std::string& path) {
      std::string out = tmpl;
      if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, path);
      return out;
    };
  };
  return {
      {"governance chain",
       [](const Installation& i) { return i.decision_chain_path(); },
       {},
       1,
       not_regular("failed to read governance chain {}: not a regular file\n")},
      {"policy rules",
       [](const Installation& i) { return i.policy_rules_path(); },
       {},
       1,
       not_regular("ENV-001: error:failed to read policy rules {}: not a regular file")},
      {"capability registry",
       [](const Installation& i) { return i.capability_registry_path(); },
       {},
       0,
       {},
       "ENV-011",
       not_regular("failed to read capability registry {}: not a regular file")},
      {"supervisor status",
       [](const Installation& i) { return i.runtime_dir() + "/supervisor/services.json"; },
       {{"ORVANTE_TELMIR_REQUIRE_PROXY_RUNNING", "true"}},
       1,
       [](const std::string&) {
         return std::string(
             "ENV-009: proxy process status unavailable and "
             "ORVANTE_TELMIR_REQUIRE_PROXY_RUNNING=true");
       }},
      {"classifier",
       [](const Installation& i) { return i.repo_root() + "/scripts/classifier.py"; },
       {},
       0,
       {},
       "ENV-008",
       not_regular("classifier source not found: {}")},
      {"governance key",
       [](const Installation& i) { return i.governance_key_path(); },
       {},
       0,
       {},
       "ENV-002",
       not_regular("not a regular file")},
      {"QA key",
       [](const Installation& i) { return i.qa_key_path(); },
       {},
       1,
       not_regular("not a regular file")},
      {"chain events specification",
       [](const Installation& i) { return i.chain_events_spec_path(); },
       {},
       0,
       {}},
      {"SPC baseline file", [](const Installation& i) { return i.spc_baseline_path(); }, {}, 0, {}},
  };
}

TEST(SpecialInputs, EveryInputThatIsNotARegularFileFailsItsReadWithoutWaiting) {
  for (const InputCase& c : input_cases()) {
    for (Special kind : {Special::kFifo, Special::kLinkToDevZero}) {
      SCOPED_TRACE(std::string(c.name) + (kind == Special::kFifo ? " as a FIFO" : " at /dev/zero"));
      Installation inst;
      const std::string path = c.path(inst);
      make_special(path, kind);
      Env env = inst.env();
      for (const auto& [k, v] : c.extra) env[k] = v;
      // Every case ends in a second or two; a read that waits or never ends is killed here.
      const OnceResult r = run_once(env, inst.scratch(), std::chrono::seconds(60));
      ASSERT_NE(r.status, -1) << "telmir did not end";
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.stderr_holds) {
        EXPECT_NE(r.err.find(c.stderr_holds(path)), std::string::npos) << r.err;
      }
      if (c.check != nullptr) {
        EXPECT_NE(snapshot_detail(inst, c.check).find(c.detail(path)), std::string::npos)
            << snapshot_detail(inst, c.check);
      }
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// `telmir --once` in `work_dir` under an address-space limit; its exit status (-1 when it did
// not end within `timeout`) and standard error.
OnceResult run_once_limited(const Env& env, const std::string& work_dir, rlim_t limit,
                            std::chrono::seconds timeout) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("ORVANTE_") && !entry.starts_with("GOV_")) env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = telmir_binary();
  std::string once = "--once";
  char* argv[] = {binary.data(), once.data(), nullptr};
  const std::string err_path = work_dir + "/limited.err";
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit cap{limit, limit};
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::setrlimit(RLIMIT_AS, &cap) != 0 || out < 0 || err < 0 || ::chdir(work_dir.c_str()) != 0)
      ::_exit(120);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(121);
  }
  OnceResult r;
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      r.err = read_text(err_path);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = read_text(err_path);
  return r;
}

TEST(SpecialInputs, AChainLargerThanTheMemoryAllowedFailsItsReadWithItsMessage) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit allows";
  }
  Installation inst;
  // The records, then a last line of a GiB of zero bytes (a sparse file: nothing is written):
  // holding that line needs more memory than the limit allows.
  const std::string chain = inst.decision_chain_path();
  ASSERT_EQ(::truncate(chain.c_str(), off_t{1} << 30), 0);
  const OnceResult r =
      run_once_limited(inst.env(), inst.scratch(), rlim_t{512} << 20, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "failed to read governance chain " + chain + ": Cannot allocate memory\n");
}

}  // namespace
}  // namespace telmir::testing
