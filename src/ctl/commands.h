#pragma once

// The telmirctl commands. Each takes the words after its name and returns the exit status:
// 0 all is well, 1 the command ran and found problems, 2 it could not run (usage, unreadable
// input, unusable key). `--help` is handled by every command itself.

#include <cstdio>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace telmir::ctl {

struct Invocation {
  std::string_view program = "telmirctl";
  std::string_view command;            // "verify", "key", ...
  std::vector<std::string_view> args;  // the words after the command's name
  config::EnvSource env;               // where the configuration is read from
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// One entry of the command table.
struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `telmirctl --help`
  int (*run)(const Invocation& invocation);
};

// Whole-chain verification of the QA chain and the governance chain.
int run_verify(const Invocation& invocation);
// The QA signing key: `key public` prints its public key and key identifier.
int run_key(const Invocation& invocation);
// The installation at a glance: 0 healthy, 1 unhealthy or stalled.
int run_status(const Invocation& invocation);
// The installation's state in the Prometheus text exposition format.
int run_metrics(const Invocation& invocation);

// One HTML page of what the chains say over time.
int run_report(const Invocation& invocation);
// The SPC baseline file: show, suggest, apply, set.
int run_baseline(const Invocation& invocation);

}  // namespace telmir::ctl
