/*
 * Runs a command function in-process: `run_command` builds an `Invocation` whose arguments are
 * views into the caller's strings, whose environment lookup reads a copy of the `Env` map, and
 * whose two streams are temporary files. Once `run` returns, `drain` reads each stream back from
 * the start and closes it, so the streams are valid only during the call.
 */
#pragma once

// Runs a telmirctl command in the test's process, with the configuration read from a given
// environment and both streams captured.

#include <cstdio>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "support/process.h"

namespace telmir::testing {

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Rewinds first because the command leaves the position at the end of what it wrote; the file is
// closed on return.
inline std::string drain(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

inline CommandRun run_command(int (*run)(const ctl::Invocation&), std::string_view name,
                              const Env& env, const std::vector<std::string>& args) {
  // The views point into `args`, which the caller keeps alive until `run_command` returns.
  std::vector<std::string_view> words(args.begin(), args.end());
  ctl::Invocation inv;
  inv.command = name;
  inv.args = words;
  // The lambda captures `env` by copy, so lookups do not depend on the caller's map.
  inv.env = [env](std::string_view key) -> std::optional<std::string> {
    auto it = env.find(std::string(key));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  inv.out = std::tmpfile();
  inv.err = std::tmpfile();
  CommandRun r;
  r.status = run(inv);
  r.out = drain(inv.out);
  r.err = drain(inv.err);
  return r;
}

}  // namespace telmir::testing
