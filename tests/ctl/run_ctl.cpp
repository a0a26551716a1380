/*
 * Starts the built telmirctl with `posix_spawn`. Standard input comes from /dev/null, and standard
 * output and error go to files in a temporary directory that are read back after the child exits.
 * The environment is the test process's own, minus ORVANTE_ and GOV_ variables, plus the given
 * ones. The working directory is set by switching the whole test process's current directory
 * around the spawn call.
 */
#include "run_ctl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace telmir::testing {

CtlResult run_ctl(const std::vector<std::string>& args, const std::string& work_dir,
                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_s = {TELMIRCTL_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `argv` holds pointers into the strings of `argv_s`, so `argv_s` must stay unchanged until the
  // spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Dropping inherited ORVANTE_ and GOV_ settings means only the `env` given by the caller can
    // point telmirctl at chains or keys.
    if (!entry.starts_with("ORVANTE_") && !entry.starts_with("GOV_")) env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  TempDir io("telmirctl-io");
  std::string out_path = io.file("out");
  std::string err_path = io.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::string old_cwd = std::filesystem::current_path().string();
  // The child inherits the current directory at spawn time; the old one is restored right after,
  // whether or not the spawn succeeded.
  std::filesystem::current_path(work_dir);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  std::filesystem::current_path(old_cwd);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int status = 0;
  // Retries until `waitpid` succeeds, for example after an interrupted wait.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  CtlResult result;
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

}  // namespace telmir::testing
