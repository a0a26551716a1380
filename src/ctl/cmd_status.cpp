// telmirctl status: the installation at a glance, for a person or a script.

#include <fmt/format.h>

#include <chrono>

#include "ctl/commands.h"
#include "ctl/options.h"
#include "status/status.h"

namespace telmir::ctl {
namespace {

// Prints the installation's status from status::read_status, as text or, with --json, as JSON.
// run_status parses the shared path options plus --json, refuses operands and resolves paths. It
// then reads the status as of the current wall-clock time in milliseconds, prints the rendering,
// and turns the verdict into the exit status.
constexpr OptionSpec kStatusOptions[] = {
    {"json", Arity::kFlag, "", "print one JSON object instead of the summary"},
};

constexpr std::string_view kUsage = "telmirctl status [OPTIONS]";
constexpr std::string_view kDescription =
    "Summarises the installation from the newest records of its QA chain: the last snapshot's\n"
    "time, overall state and active conditions, the chain's head, the time since the newest\n"
    "record, the readiness marker, and the decisions verified and failed in the last hour.\n"
    "The installation is stalled when its readiness marker is in place (the service should be\n"
    "running) and the newest QA record is older than three heartbeats.\n\n"
    "Exit status: 0 healthy, 1 unhealthy or stalled, 2 the QA chain could not be read.";

// Wall-clock milliseconds since the Unix epoch, taken once and passed to read_status as its
// current time.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int run_status(const Invocation& invocation) {
  std::vector<OptionSpec> specs(path_options().begin(), path_options().end());
  specs.insert(specs.end(), std::begin(kStatusOptions), std::end(kStatusOptions));
  auto options = parse_options(specs, invocation.args);
  if (!options) return usage_error(invocation, options.error());
  if (options->help()) {
    print_help(invocation.out, kUsage, kDescription, {path_options(), kStatusOptions});
    return 0;
  }
  if (!options->operands().empty()) {
    return usage_error(invocation,
                       fmt::format("unexpected argument '{}'", options->operands().front()));
  }
  auto paths = resolve_paths(*options, invocation.env, invocation.err);
  if (!paths) return run_error(invocation, paths.error());
  auto s = status::read_status(paths->config, now_ms());
  // Read failures end the command here, before anything is printed.
  if (!s) return run_error(invocation, s.error());
  std::string text = options->has("json") ? status::render_json(*s) : status::render_text(*s);
  std::fputs(text.c_str(), invocation.out);
  // Any verdict other than kHealthy gives 1.
  return s->verdict == status::Verdict::kHealthy ? 0 : 1;
}

}  // namespace telmir::ctl
