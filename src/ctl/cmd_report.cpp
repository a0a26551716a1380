// telmirctl report: one self-contained HTML page of what the chains say over time.

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ctl/commands.h"
#include "ctl/options.h"
#include "platform/clock.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/rfc3339.h"
#include "report/report.h"

namespace telmir::ctl {
namespace {

// Builds the HTML report. run_report rewrites -o into --output, parses options, checks --jobs and
// resolves paths. Unless --no-verify is given, it verifies both chains with keys chosen by
// verification_request. It then builds the report model from the chains and the baseline file,
// renders it with the current UTC time, and writes it to a file or to standard output. One
// ProgressLine on standard error is fed by both verification and model building, and is cleared
// before any error or output. The exit status reflects an unhealthy last snapshot or a
// verification that ran and failed.
constexpr std::string_view kUsage = "telmirctl report [-o FILE] [OPTIONS]";
constexpr std::string_view kDescription =
    "Writes one HTML page (no script, nothing fetched from the network) showing the QA chain's\n"
    "conclusions over time: summary and verification of both chains, health timeline,\n"
    "decision verification, SPC control charts, behavioural analysis and element verification.\n"
    "FILE defaults to telmir-report.html in the working directory; '-' writes to standard output.\n"
    "Exit status 1 when a chain has problems or the latest snapshot is unhealthy.";

// --jobs only bounds the verification threads; model building gets no job count.
const OptionSpec kReportOptions[] = {
    {"output", Arity::kValue, "FILE", "where to write the page (also -o FILE)"},
    {"spc-baseline", Arity::kValue, "PATH", "the SPC baseline file (default: as telmir finds it)"},
    {"no-verify", Arity::kFlag, "", "leave out the verification of both chains"},
    {"jobs", Arity::kValue, "N", "threads for the verification (default: all processors)"},
};

// One line on standard error, rewritten in place, when it is a terminal.
class ProgressLine {
 public:
  // Draws nothing unless err is a terminal. Redraws are throttled to one per 100 ms, except the
  // first one and any with done >= total, so a finished stage always shows its final size. The
  // \r\x1b[K sequence returns to column 0 and erases the line before each redraw.
  explicit ProgressLine(std::FILE* err) : err_(err), active_(isatty(fileno(err)) != 0) {}
  void show(std::string_view stage, std::uint64_t done, std::uint64_t total) {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // Byte counts are shown in decimal megabytes: done 2500000 of total 10000000 prints '2.5 of
    // 10.0 MB'.
    fmt::print(err_, "\r\x1b[K{}: {:.1f} of {:.1f} MB", stage, static_cast<double>(done) / 1e6,
               static_cast<double>(total) / 1e6);
    std::fflush(err_);
    shown_ = true;
  }
  // Erases only if something was drawn, so nothing is written to a non-terminal.
  void clear() {
    if (shown_) fmt::print(err_, "\r\x1b[K");
    shown_ = false;
  }

 private:
  std::FILE* err_;
  bool active_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// "-o FILE" and "-oFILE" as the long option.
std::vector<std::string> long_output_option(std::span<const std::string_view> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Everything from '--' on, the '--' included, is copied unchanged, so a '-o' after it stays an
    // operand.
    if (args[i] == "--") {
      for (; i < args.size(); ++i) out.emplace_back(args[i]);
      break;
    }
    if (args[i] == "-o") {
      out.emplace_back("--output");
    } else if (args[i].size() > 2 && args[i].substr(0, 2) == "-o") {
      out.emplace_back("--output=" + std::string(args[i].substr(2)));
    } else {
      out.emplace_back(args[i]);
    }
  }
  return out;
}

// Collects key failures in key_problems instead of failing, and leaves that key unset. The QA key
// comes from the public key file in paths when one is given, and otherwise is derived from the QA
// signing key. The governance key likewise comes from its public key file, or else from the
// configured signing key path. When neither of those is set, nothing is loaded and no problem is
// recorded.
verify::Options verification_request(const Paths& paths, unsigned jobs,
                                     std::vector<std::string>& key_problems) {
  verify::Options request;
  request.jobs = jobs;
  request.qa_chain = paths.config.qa_chain_path;
  if (paths.qa_public_key) {
    if (auto key = load_public_key(*paths.qa_public_key)) {
      request.qa_public_key = *key;
    } else {
      key_problems.push_back(key.error());
    }
  } else if (auto qa_key = key::load_qa_signing_key(paths.config.qa_signing_key_path)) {
    request.qa_public_key = qa_key->public_key();
  } else {
    key_problems.push_back(qa_key.error());
  }
  request.governance_chains = paths.governance_chains;
  if (paths.governance_public_key) {
    if (auto key = load_public_key(*paths.governance_public_key)) {
      request.governance_public_key = *key;
    } else {
      key_problems.push_back(key.error());
    }
  } else if (paths.config.signing_key_path) {
    if (auto key = key::load_governance_verifying_key(*paths.config.signing_key_path)) {
      request.governance_public_key = *key;
    } else {
      key_problems.push_back(key.error());
    }
  }
  return request;
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The milliseconds are integer-divided by 1000, so the time is truncated to whole seconds: 1999
  // ms becomes 1 s.
  return platform::format_rfc3339_utc_seconds(ms / 1000);
}

}  // namespace

int run_report(const Invocation& invocation) {
  std::vector<OptionSpec> specs(path_options().begin(), path_options().end());
  specs.insert(specs.end(), std::begin(kReportOptions), std::end(kReportOptions));
  // words owns the rewritten text and must outlive views, which point into it.
  const std::vector<std::string> words = long_output_option(invocation.args);
  const std::vector<std::string_view> views(words.begin(), words.end());
  auto options = parse_options(specs, views);
  if (!options) return usage_error(invocation, options.error());
  if (options->help()) {
    print_help(invocation.out, kUsage, kDescription, {path_options(), kReportOptions});
    return 0;
  }
  if (!options->operands().empty()) {
    return usage_error(invocation,
                       fmt::format("unexpected argument '{}'", options->operands().front()));
  }
  // The default is the processor count, but at least 1, because hardware_concurrency may return 0.
  // --jobs must be an integer from 1 to 1024.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  if (auto v = options->value("jobs")) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n == 0 || n > 1024) {
      return usage_error(invocation, fmt::format("option '--jobs' must be 1 to 1024, got {}", *v));
    }
    jobs = n;
  }
  auto paths = resolve_paths(*options, invocation.env, invocation.err);
  if (!paths) return run_error(invocation, paths.error());
  const std::string output = options->value("output").value_or("telmir-report.html");

  report::ReportSources sources;
  sources.repo_root = paths->config.repo_root;
  sources.runtime_dir = paths->config.runtime_dir;
  sources.governance_chains = paths->governance_chains;
  sources.qa_chain_path = paths->config.qa_chain_path;
  sources.spc_baseline_path =
      options->value("spc-baseline").value_or(paths->config.spc_baseline_path);

  ProgressLine progress(invocation.err);
  std::vector<report::ChainVerdict> verdicts;
  if (!options->has("no-verify")) {
    std::vector<std::string> key_problems;
    verify::Options request = verification_request(*paths, jobs, key_problems);
    verdicts = report::verify_for_report(request, [&](const verify::Progress& p) {
      progress.show("verifying", p.bytes, p.total_bytes);
    });
    for (report::ChainVerdict& v : verdicts) {
      // When the QA chain was not verified and some key failed to load, that verdict takes the
      // first collected problem as its error. That problem may be the governance key's.
      if (!v.ran && v.chain == "QA chain" && !key_problems.empty()) v.error = key_problems.front();
    }
  }
  auto model = report::build_report_model(
      sources, [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
        progress.show(stage, done, total);
      });
  // Cleared before the error check, so an error message does not land on a half-drawn progress
  // line.
  progress.clear();
  if (!model) return run_error(invocation, model.error());
  // The verdicts are attached after the model is built. With --no-verify, the list is empty.
  model->verdicts = std::move(verdicts);
  const std::string html = report::render_report_html(*model, now_text());

  // '-' writes the page to invocation.out without a confirmation line.
  if (output == "-") {
    std::fwrite(html.data(), 1, html.size(), invocation.out);
    std::fflush(invocation.out);
  } else {
    auto written = platform::replace_file(output, html, 0666);
    if (!written) {
      return run_error(invocation,
                       fmt::format("failed to write report {}: {}", output, written.error()));
    }
    fmt::print(invocation.out, "report written to {} ({} bytes)\n", output, html.size());
    std::fflush(invocation.out);
  }
  // The exit status is 1 when the last overall state is 'unhealthy' or any verification that ran
  // failed. A verdict that did not run does not count. Failures to build or write the report exit
  // earlier through run_error.
  bool problems = model->last_overall == "unhealthy";
  for (const report::ChainVerdict& v : model->verdicts) problems = problems || (v.ran && !v.ok);
  return problems ? 1 : 0;
}

}  // namespace telmir::ctl
