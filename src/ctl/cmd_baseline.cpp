// telmirctl baseline: the SPC baseline file that telmir reads at start: show it beside the
// metrics' current values, suggest limits that hold what the metrics actually did, and write
// limits into it.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ctl/commands.h"
#include "ctl/options.h"
#include "governance/records/records.h"
#include "json/value.h"
#include "platform/fs.h"
#include "report/chain_stream.h"
#include "spc/spc.h"
#include "spc/tuning.h"

namespace telmir::ctl {
namespace {

// Implements the baseline subcommands over telmir's SPC baseline file. run_baseline parses the
// shared path options plus this command's own, resolves the installation into an Installation, and
// dispatches on the first operand. show and suggest turn the governance chain into a per-decision
// path of metric values through metric_path. show adds the baseline file and the QA chain's
// finding counts. suggest goes through suggestions, which also parses --over and --margin. apply
// and set copy the file's baselines, change limits in the copy with spc::set_limits, and hand both
// to write, which replaces the file and prints the restart notice.
constexpr std::string_view kUsage =
    "telmirctl baseline show|suggest|apply|set [METRIC --ucl X --lcl Y] [OPTIONS]";
constexpr std::string_view kDescription =
    "The SPC baseline file telmir reads at start.\n"
    "  show      each metric's baseline, its current value over the governance chain and the\n"
    "            findings it produced in the QA chain\n"
    "  suggest   limits that hold the range each metric took over the last N decisions (default:\n"
    "            all after the first min_decisions), widened by a margin, with the findings each\n"
    "            would have produced; counts that grow with every decision are marked instead\n"
    "  apply     write the suggestions into the file (growing counts are left as they are)\n"
    "  set       write the limits of one metric: set SPC-001 --ucl 0.9 --lcl 0.6\n"
    "The file is replaced whole, in telmir's own format, keeping center lines and samples; a\n"
    "file changed since it was read is not overwritten. telmir reads it at start: restart the\n"
    "service afterwards.";

// Appended after path_options() in run_baseline. Only set reads --ucl and --lcl, only suggest and
// apply read --over and --margin, and only show and suggest honour --json; the other subcommands
// leave these options unread.
const OptionSpec kBaselineOptions[] = {
    {"spc-baseline", Arity::kValue, "PATH", "the SPC baseline file (default: as telmir finds it)"},
    {"over", Arity::kValue, "N", "suggest from the last N decisions"},
    {"margin", Arity::kValue, "M", "room around the range: a fraction (0.1) or percent (10%)"},
    {"ucl", Arity::kValue, "X", "upper control limit (set)"},
    {"lcl", Arity::kValue, "Y", "lower control limit (set)"},
    {"json", Arity::kFlag, "", "JSON Lines: one object per metric, then a summary object"},
};

// Formats a double for the JSON output. NaN and infinities become the literal null, since JSON has
// no spelling for them. Finite values use fmt's shortest round-trip form, so 0.9 prints as 0.9.
std::string num(double v) {
  if (!std::isfinite(v)) return "null";
  return fmt::format("{}", v);
}

// Parses the whole text. from_chars must consume every character, so '0.9x' or an empty string
// fails. A result that is inf or nan is also refused. The option name only shapes the error
// message.
Result<double> parse_number(std::string_view option, std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return fail(fmt::format("option '--{}' takes a finite number, got '{}'", option, text));
  }
  return v;
}

// A trailing '%' is cut off and the rest is divided by 100, so '10%' and '0.1' both yield 0.1. A
// bare '%' leaves an empty string, which parse_number rejects. Negative margins are refused, but
// zero passes.
Result<double> parse_margin(std::string_view text) {
  const bool percent = !text.empty() && text.back() == '%';
  auto v = parse_number("margin", percent ? text.substr(0, text.size() - 1) : text);
  if (!v) return v;
  if (*v < 0) return fail(fmt::format("option '--margin' must not be negative, got '{}'", text));
  return percent ? *v / 100.0 : *v;
}

// The resolved installation paths plus the baseline path actually used. That path is
// --spc-baseline when given and the configured one otherwise.
struct Installation {
  Paths paths;
  std::string baseline_path;
};

// The metric values after each decision of the governance chain, read as a stream.
Result<std::vector<spc::SpcMetricValues>> metric_path(const Paths& paths) {
  // One MetricPath is shared by all governance chains, so decisions are appended chain after chain
  // in the order the chains are listed.
  spc::MetricPath path;
  for (const std::string& chain : paths.governance_chains) {
    // A chain file that does not exist is skipped rather than failing, so an installation without
    // decisions yields an empty path.
    if (!platform::file_status(chain)) continue;
    auto read = report::stream_chain(chain, "governance chain", [&](const report::ChainLine& l) {
      // Lines without a parsed record, and records that is_decision_record refuses, add nothing.
      if (l.record && governance::is_decision_record(l.record->root())) path.add(l.record->root());
    });
    // The first chain that fails to stream ends the whole read, and the values gathered so far are
    // dropped.
    if (!read) return fail(read.error());
  }
  return path.values();
}

// qa_spc_finding records per metric id in the QA chain (none when it does not exist).
Result<std::map<std::string, std::uint64_t>> recorded_findings(const std::string& qa_chain) {
  std::map<std::string, std::uint64_t> counts;
  if (!platform::file_status(qa_chain)) return counts;
  auto read = report::stream_chain(qa_chain, "QA chain", [&](const report::ChainLine& l) {
    // Lines with no parsed record are skipped.
    if (!l.record) return;
    const json::Value& r = l.record->root();
    if (r.string_member("event_type") != std::string_view("qa_spc_finding")) return;
    // A finding without a metric_id string is counted under the empty key.
    ++counts[std::string(r.string_member("metric_id").value_or(""))];
  });
  if (!read) return fail(read.error());
  return counts;
}

// A baseline file that is missing or unreadable is not an error here. The reason goes into
// file_problem, is shown beside the path, and each metric then prints dashes (null in JSON) for
// its baseline. Failures to read either chain, by contrast, end the command through run_error.
int show(const Invocation& inv, const Installation& inst, bool as_json) {
  std::optional<spc::BaselineFile> file;
  std::string file_problem;
  if (platform::file_status(inst.baseline_path)) {
    auto read = spc::read_baseline_file(inst.baseline_path);
    if (read) {
      file = std::move(*read);
    } else {
      file_problem = read.error();
    }
  } else {
    file_problem = "no file yet: telmir is still learning";
  }
  auto path = metric_path(inst.paths);
  if (!path) return run_error(inv, path.error());
  auto findings = recorded_findings(inst.paths.config.qa_chain_path);
  if (!findings) return run_error(inv, findings.error());
  if (!as_json) {
    fmt::print(inv.out, "SPC baseline file {}{}\n", inst.baseline_path,
               file_problem.empty() ? "" : " (" + file_problem + ")");
    fmt::print(inv.out, "{} decisions in the governance chain\n\n", path->size());
    fmt::print(inv.out, "{:<8} {:<23} {:>12} {:>12} {:>12} {:>8} {:>12} {:>9}\n", "metric", "name",
               "center", "lcl", "ucl", "samples", "current", "findings");
  }
  // Metrics are walked by index because each entry of the path is indexed in the same order as
  // spc_metric_ids. path->back()[m] is metric m's value after the newest decision.
  const auto& ids = spc::spc_metric_ids();
  for (std::size_t m = 0; m < ids.size(); ++m) {
    const spc::SpcBaseline* b = nullptr;
    if (file) {
      if (auto it = file->baselines.find(ids[m]); it != file->baselines.end()) b = &it->second;
    }
    // With no decisions, the current value is NaN, which prints as null in JSON and as nan in the
    // table.
    const double current = path->empty() ? std::nan("") : path->back()[m];
    // A metric with no recorded finding shows 0.
    const std::uint64_t n =
        findings->contains(std::string(ids[m])) ? findings->at(std::string(ids[m])) : 0;
    const auto name = spc::spc_metric_info(ids[m]).metric_name;
    if (as_json) {
      fmt::print(
          inv.out,
          "{{\"metric_id\":\"{}\",\"metric_name\":\"{}\",\"baseline\":{},\"current_value\":{},"
          "\"findings\":{},\"grows_with_decisions\":{}}}\n",
          ids[m], name,
          b ? fmt::format("{{\"center_line\":{},\"lcl\":{},\"ucl\":{},\"samples\":{}}}",
                          num(b->center_line), num(b->lcl), num(b->ucl), b->samples)
            : "null",
          num(current), n, spc::grows_with_decisions(ids[m]));
      // In JSON mode, the table row is skipped. The summary object follows the loop.
      continue;
    }
    // Without a baseline for this metric, the four baseline columns show '-' so the row stays
    // aligned with the header.
    if (b) {
      fmt::print(inv.out, "{:<8} {:<23} {:>12.6g} {:>12.6g} {:>12.6g} {:>8} {:>12.6g} {:>9}\n",
                 ids[m], name, b->center_line, b->lcl, b->ucl, b->samples, current, n);
    } else {
      fmt::print(inv.out, "{:<8} {:<23} {:>12} {:>12} {:>12} {:>8} {:>12.6g} {:>9}\n", ids[m], name,
                 "-", "-", "-", "-", current, n);
    }
  }
  if (as_json) {
    // file is true only when the baseline file existed and parsed.
    fmt::print(inv.out, "{{\"summary\":true,\"path\":\"{}\",\"decisions\":{},\"file\":{}}}\n",
               inst.baseline_path, path->size(), file ? "true" : "false");
  }
  return 0;
}

// What suggest and apply share: the suggestions, the metric path they were computed from
// (current_findings counts again over it), and the baseline file when it was read.
struct Suggested {
  std::vector<spc::LimitSuggestion> suggestions;
  std::vector<spc::SpcMetricValues> path;
  std::optional<spc::BaselineFile> file;
};

// need_file sets what a missing baseline file means. apply passes true, so read_baseline_file's
// error ends the command. suggest passes false and reads the file only when it exists, leaving
// file empty otherwise. A file that exists but does not parse fails in both cases.
Result<Suggested> suggestions(const Installation& inst, const ParsedOptions& options,
                              bool need_file) {
  spc::SuggestOptions request;
  // The configured spc_min_decisions is clamped to at least 1, so a configured 0 becomes 1.
  request.min_decisions = std::max<std::uint64_t>(inst.paths.config.spc_min_decisions, 1);
  if (auto v = options.value("over")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must be a positive integer, so '0', '-3', '5x' and an empty value are
    // refused. Without --over, request.over keeps its default.
    if (ec != std::errc() || end != v->data() + v->size() || n == 0) {
      return fail(fmt::format("option '--over' takes a positive count, got '{}'", *v));
    }
    request.over = n;
  }
  if (auto v = options.value("margin")) {
    auto m = parse_margin(*v);
    if (!m) return fail(m.error());
    request.margin = *m;
  }
  Suggested out;
  if (need_file || platform::file_status(inst.baseline_path)) {
    auto read = spc::read_baseline_file(inst.baseline_path);
    if (!read) return fail(read.error());
    out.file = std::move(*read);
  }
  auto path = metric_path(inst.paths);
  if (!path) return fail(path.error());
  out.path = std::move(*path);
  out.suggestions = spc::suggest_limits(out.path, request);
  return out;
}

// Findings that the file's current limits give over the suggestion's stretch.
std::optional<std::uint64_t> current_findings(const Suggested& s, const spc::LimitSuggestion& g) {
  // Without a file, or without this metric in it, there are no current limits to count against.
  // Callers then print 'no current limits' or null.
  if (!s.file) return std::nullopt;
  auto it = s.file->baselines.find(g.metric_id);
  if (it == s.file->baselines.end()) return std::nullopt;
  // Counts from the suggestion's first_decision onward with the file's ucl and lcl, so the result
  // compares directly with g.findings over the same stretch.
  return spc::count_outside(s.path, g.first_decision, *spc::metric_index(g.metric_id),
                            it->second.ucl, it->second.lcl);
}

int suggest(const Invocation& inv, const Installation& inst, const ParsedOptions& options,
            bool as_json) {
  auto s = suggestions(inst, options, false);
  if (!s) return run_error(inv, s.error());
  // The range header uses the first suggestion's first_decision, or 0 when there are none. The
  // output is 1-based: a first_decision of 40 over a 100-decision path prints 'decisions 41 to 100
  // (60 decisions)'.
  const std::uint64_t first = s->suggestions.empty() ? 0 : s->suggestions[0].first_decision;
  if (!as_json) {
    fmt::print(inv.out, "over decisions {} to {} of the governance chain ({} decisions)\n\n",
               first + 1, s->path.size(), s->path.size() - first);
  }
  for (const spc::LimitSuggestion& g : s->suggestions) {
    const auto now = current_findings(*s, g);
    const auto name = spc::spc_metric_info(g.metric_id).metric_name;
    if (as_json) {
      fmt::print(inv.out,
                 "{{\"metric_id\":\"{}\",\"metric_name\":\"{}\",\"grows_with_decisions\":{},"
                 "\"low\":{},\"high\":{},\"lcl\":{},\"ucl\":{},\"findings\":{},"
                 "\"findings_with_current_limits\":{}}}\n",
                 g.metric_id, name, g.grows, g.has_values ? num(g.low) : "null",
                 g.has_values ? num(g.high) : "null",
                 g.grows || !g.has_values ? "null" : num(g.lcl),
                 g.grows || !g.has_values ? "null" : num(g.ucl),
                 g.grows || !g.has_values ? "null" : fmt::format("{}", g.findings),
                 now ? fmt::format("{}", *now) : "null");
      continue;
    }
    const std::string current =
        now ? fmt::format("{} with the current limits", *now) : "no current limits";
    // Three cases are checked in this order. Growing counts show their range but no limits.
    // Metrics without finite values say so. Ordinary metrics show their suggested limits and the
    // findings those limits give.
    if (g.grows) {
      fmt::print(inv.out,
                 "{:<8} {:<23} grows with every decision ({:.6g} to {:.6g}): no fixed limit holds "
                 "it; apply leaves it as it is ({})\n",
                 g.metric_id, name, g.low, g.high, current);
    } else if (!g.has_values) {
      fmt::print(inv.out, "{:<8} {:<23} no finite value over these decisions\n", g.metric_id, name);
    } else {
      fmt::print(inv.out, "{:<8} {:<23} took {:.6g} to {:.6g}: lcl {} ucl {} -> {} findings ({})\n",
                 g.metric_id, name, g.low, g.high, num(g.lcl), num(g.ucl), g.findings, current);
    }
  }
  if (as_json) {
    fmt::print(inv.out,
               "{{\"summary\":true,\"first_decision\":{},\"decisions\":{},\"path\":\"{}\"}}\n",
               first + 1, s->path.size() - first, inst.baseline_path);
  }
  return 0;
}

// The shared tail of apply and set. replace_baseline_file gets the file as it was read, including
// its path, together with the updated baselines. The restart notice is printed only on success.
int write(const Invocation& inv, const spc::BaselineFile& file, const spc::SpcBaselines& updated) {
  auto written = spc::replace_baseline_file(file, updated);
  if (!written) return run_error(inv, written.error());
  fmt::print(inv.out,
             "wrote {}; telmir reads this file at start: restart the service for the new limits "
             "to take effect\n",
             file.path);
  return 0;
}

int apply(const Invocation& inv, const Installation& inst, const ParsedOptions& options) {
  auto s = suggestions(inst, options, true);
  if (!s) return run_error(inv, s.error());
  // Works on a copy of the file's baselines. file is set here because suggestions was called with
  // need_file true. Metrics skipped below keep their existing entries.
  spc::SpcBaselines updated = s->file->baselines;
  for (const spc::LimitSuggestion& g : s->suggestions) {
    // A suggestion is applied only when the file already has a baseline for that metric, so apply
    // never adds metrics.
    if (!updated.contains(g.metric_id)) {
      fmt::print(inv.out, "{}: no baseline in the file; left out\n", g.metric_id);
      continue;
    }
    if (g.grows) {
      fmt::print(inv.out, "{}: grows with every decision; left as it is\n", g.metric_id);
      continue;
    }
    if (!g.has_values) {
      fmt::print(inv.out, "{}: no finite value to suggest from; left as it is\n", g.metric_id);
      continue;
    }
    auto set = spc::set_limits(updated, g.metric_id, g.ucl, g.lcl);
    // A set_limits failure ends the command before write, so nothing is written, even though lines
    // for earlier metrics were already printed.
    if (!set) return run_error(inv, set.error());
    fmt::print(inv.out, "{}: lcl {} ucl {}\n", g.metric_id, num(g.lcl), num(g.ucl));
  }
  return write(inv, *s->file, updated);
}

int set(const Invocation& inv, const Installation& inst, const ParsedOptions& options) {
  // operands()[0] is 'set' itself, so two operands means exactly one METRIC. Bad input here is a
  // usage error, while failures with the file or set_limits are run errors.
  if (options.operands().size() != 2) return usage_error(inv, "set takes one METRIC");
  const std::string& metric = options.operands()[1];
  auto ucl_text = options.value("ucl");
  auto lcl_text = options.value("lcl");
  if (!ucl_text || !lcl_text) return usage_error(inv, "set needs --ucl X and --lcl Y");
  auto ucl = parse_number("ucl", *ucl_text);
  if (!ucl) return usage_error(inv, ucl.error());
  auto lcl = parse_number("lcl", *lcl_text);
  if (!lcl) return usage_error(inv, lcl.error());
  // Unlike suggest, set always reads the file, so a missing file ends the command.
  auto file = spc::read_baseline_file(inst.baseline_path);
  if (!file) return run_error(inv, file.error());
  spc::SpcBaselines updated = file->baselines;
  auto changed = spc::set_limits(updated, metric, *ucl, *lcl);
  if (!changed) return run_error(inv, changed.error());
  return write(inv, *file, updated);
}

}  // namespace

int run_baseline(const Invocation& invocation) {
  std::vector<OptionSpec> specs(path_options().begin(), path_options().end());
  specs.insert(specs.end(), std::begin(kBaselineOptions), std::end(kBaselineOptions));
  auto options = parse_options(specs, invocation.args);
  if (!options) return usage_error(invocation, options.error());
  // With --help, the help is printed even when operands are present. With neither operands nor
  // --help, the command ends in a usage error.
  if (options->help() || options->operands().empty()) {
    if (!options->help())
      return usage_error(invocation, "a subcommand is needed: show, suggest, apply or set");
    print_help(invocation.out, kUsage, kDescription, {path_options(), kBaselineOptions});
    return 0;
  }
  const std::string& sub = options->operands().front();
  // Only set takes a second operand; set checks the count further itself.
  if (sub != "set" && options->operands().size() > 1) {
    return usage_error(invocation, fmt::format("unexpected argument '{}'", options->operands()[1]));
  }
  auto paths = resolve_paths(*options, invocation.env, invocation.err);
  if (!paths) return run_error(invocation, paths.error());
  Installation inst{std::move(*paths), ""};
  // --spc-baseline overrides the configured path for every subcommand.
  inst.baseline_path = options->value("spc-baseline").value_or(inst.paths.config.spc_baseline_path);
  const bool as_json = options->has("json");
  if (sub == "show") return show(invocation, inst, as_json);
  if (sub == "suggest") return suggest(invocation, inst, *options, as_json);
  if (sub == "apply") return apply(invocation, inst, *options);
  if (sub == "set") return set(invocation, inst, *options);
  return usage_error(invocation, fmt::format("unknown subcommand '{}'", sub));
}

}  // namespace telmir::ctl
