// telmirctl: the operator's command-line tool beside telmir. This file only dispatches; each
// command lives in its own file and the work in the modules below.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "ctl/commands.h"

#ifndef TELMIR_VERSION
// Fallback so that `--version` still prints a word when the build does not define TELMIR_VERSION.
#define TELMIR_VERSION "unknown"
#endif

namespace telmir::ctl {
namespace {

// In the order `telmirctl --help` lists them.
constexpr std::array kCommands = {
    Command{"verify", "verify the QA chain and the governance chain, record by record", run_verify},
    Command{"key", "show the QA signing key's public key and identifier", run_key},
    Command{"report", "write one HTML page of what the chains say over time", run_report},
    Command{"baseline", "show, suggest and set the SPC limits telmir reads at start",
            run_baseline},
    Command{"status", "summarise the installation's state (0 healthy, 1 unhealthy or stalled)",
            run_status},
    Command{"metrics", "write the installation's state for Prometheus (textfile collector)",
            run_metrics},
};

// Looks the name up with a projection on Command::name. The returned pointer points into the
// static kCommands array, so it stays valid for the whole run. Returns nullptr for an unknown
// name.
const Command* find_command(std::string_view name) {
  auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == kCommands.end() ? nullptr : &*it;
}

// Writes the top-level help. The command rows come from kCommands, so adding a command to the
// table is enough to list it.
void print_overview(std::FILE* out) {
  fmt::print(out,
             "usage: telmirctl COMMAND [OPTIONS]\n"
             "       telmirctl help COMMAND\n"
             "       telmirctl --version\n\n"
             "Operator's tool for a telmir installation. Without path options every command\n"
             "finds the files as telmir does, from the same environment variables.\n\n"
             "commands:\n");
  // The name column is as wide as the longest command name. For example "baseline" and "metrics"
  // give 8, so "key" is padded with five spaces and every summary starts in the same column.
  std::size_t width = 0;
  for (const Command& c : kCommands) width = std::max(width, c.name.size());
  for (const Command& c : kCommands) fmt::print(out, "  {:<{}}  {}\n", c.name, width, c.summary);
  fmt::print(out, "\nExit status: 0 all is well, 1 problems found, 2 the command could not run.\n");
}

// Writes one line on stderr and returns 2, the "could not run" status the overview promises.
int usage(std::string_view message) {
  fmt::print(stderr, "telmirctl: {} (see 'telmirctl --help')\n", message);
  return 2;
}

// The args passed in are the words after the command name. The command parses them itself against
// its own option table.
int run(const Command& command, std::vector<std::string_view> args) {
  Invocation invocation;
  invocation.command = command.name;
  invocation.args = std::move(args);
  invocation.env = config::process_environment();
  return command.run(invocation);
}

// Skips argv[0]. The checks run in a fixed order: help flags, `--version`, the `help` word, any
// other dash-word, and finally the command lookup. Because dash-words are caught before the
// lookup, "--foo" is reported as an unknown option rather than an unknown command.
int dispatch(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.empty()) return usage("missing command");
  std::string_view first = words.front();
  if (first == "--help" || first == "-h") {
    print_overview(stdout);
    return 0;
  }
  if (first == "--version") {
    fmt::print("telmirctl {}\n", TELMIR_VERSION);
    return 0;
  }
  if (first == "help") {
    if (words.size() == 1) {
      print_overview(stdout);
      return 0;
    }
    if (words.size() > 2) return usage("help takes one command name");
    const Command* command = find_command(words[1]);
    if (command == nullptr) return usage(fmt::format("unknown command '{}'", words[1]));
    // `help COMMAND` runs the command itself with the single argument "--help", so each command
    // prints its own help. For example, "telmirctl help verify" calls run_verify with args
    // {"--help"}.
    return command->run(Invocation{
        .command = command->name, .args = {"--help"}, .env = config::process_environment()});
  }
  // Only the first word is checked here. Options placed after the command name are left to that
  // command's parser.
  if (first.starts_with("-")) return usage(fmt::format("unknown option '{}'", first));
  const Command* command = find_command(first);
  if (command == nullptr) return usage(fmt::format("unknown command '{}'", first));
  return run(*command, {words.begin() + 1, words.end()});
}

}  // namespace
}  // namespace telmir::ctl

// Dispatch's return value (0, 1 or 2) becomes the process exit status unchanged.
int main(int argc, char** argv) { return telmir::ctl::dispatch(argc, argv); }
