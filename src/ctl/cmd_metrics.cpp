// telmirctl metrics: the installation's state for the node exporter's textfile collector.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ctl/commands.h"
#include "ctl/options.h"
#include "status/metrics.h"

namespace telmir::ctl {
namespace {

// Writes the installation's state as metrics, either into a file (--output or -o) or to this
// command's output stream. run_metrics parses the shared path options plus these, rewrites -o,
// refuses operands and resolves paths. It then picks an EmitMetrics sink and hands it to
// status::run_metrics together with the QA chain path and the state file path.
constexpr OptionSpec kMetricsOptions[] = {
    {"output", Arity::kValue, "FILE",
     "write the metrics to FILE, whole (also -o FILE; default: standard output)"},
    {"state", Arity::kValue, "FILE",
     "keep the read position and counts here, so a run reads only new QA records"},
};

constexpr std::string_view kUsage = "telmirctl metrics [-o FILE] [--state FILE] [OPTIONS]";
constexpr std::string_view kDescription =
    "Writes the installation's state in the Prometheus text exposition format: last snapshot\n"
    "time and overall state, each environment check's status, each active condition, QA\n"
    "records by type, decisions verified and failed by check, SPC findings by metric, the last\n"
    "behavioural analysis's anomalies and element verification's flagged elements, the QA chain\n"
    "head sequence and the newest QA record's time. The output file is replaced whole (a\n"
    "temporary file beside it, then a rename), as the textfile collector expects. The state\n"
    "file is replaced only after the output is in place; a replaced or shortened QA chain is\n"
    "read again from its start.\n\n"
    "Exit status: 0 written, 2 the QA chain could not be read or the output not written.";

// "-o FILE" is the short form of "--output FILE".
std::vector<std::string_view> with_long_output(const std::vector<std::string_view>& args) {
  std::vector<std::string_view> out;
  out.reserve(args.size());
  for (std::string_view a : args) out.push_back(a == "-o" ? std::string_view("--output") : a);
  return out;
}

}  // namespace

int run_metrics(const Invocation& invocation) {
  std::vector<OptionSpec> specs(path_options().begin(), path_options().end());
  specs.insert(specs.end(), std::begin(kMetricsOptions), std::end(kMetricsOptions));
  auto options = parse_options(specs, with_long_output(invocation.args));
  if (!options) return usage_error(invocation, options.error());
  if (options->help()) {
    print_help(invocation.out, kUsage, kDescription, {path_options(), kMetricsOptions});
    return 0;
  }
  if (!options->operands().empty()) {
    return usage_error(invocation,
                       fmt::format("unexpected argument '{}'", options->operands().front()));
  }
  auto paths = resolve_paths(*options, invocation.env, invocation.err);
  if (!paths) return run_error(invocation, paths.error());

  status::EmitMetrics emit;
  // With --output, the sink comes from status::replace_file_with_metrics for that path.
  if (auto output = options->value("output")) {
    emit = status::replace_file_with_metrics(*output);
  } else {
    // Without --output, the metrics go to invocation.out. A short write or a failed flush becomes
    // an error result. The lambda captures invocation by reference, which stays valid because emit
    // is used only within this call.
    emit = [&](const std::string& metrics) -> Result<void> {
      if (std::fwrite(metrics.data(), 1, metrics.size(), invocation.out) != metrics.size() ||
          std::fflush(invocation.out) != 0) {
        return fail("failed to write the metrics to standard output");
      }
      return {};
    };
  }
  auto run =
      status::run_metrics(paths->config.qa_chain_path, options->value("state").value_or(""), emit);
  if (!run) return run_error(invocation, run.error());
  return 0;
}

}  // namespace telmir::ctl
