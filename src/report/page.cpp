// The report page frame: its style sheet, the text and coordinate helpers, the page head,
// the shared chart pieces (time axis, SVG frame, row labels, cards) and the summary section.

#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/rfc3339.h"

namespace telmir::report::html {
namespace {

// The class names here are the ones the charts paint: healthy, unhealthy and unknown for the
// overall band, rank-0 to rank-4 for check strips, and cond-* for condition rows. The print rules
// ask browsers to keep these fills and to avoid splitting tables and charts across pages.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
  color: #1d2430; background: #ffffff; margin: 0 auto; max-width: 1000px; padding: 24px; }
h1 { font-size: 24px; margin: 0 0 4px; }
h2 { font-size: 19px; margin: 32px 0 8px; padding-bottom: 4px; border-bottom: 2px solid #d5dbe3; }
h3 { font-size: 15px; margin: 18px 0 6px; }
p.note, .muted { color: #5a6473; }
code, .mono { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; font-size: 12px;
  overflow-wrap: anywhere; }
table { border-collapse: collapse; margin: 6px 0 12px; width: 100%; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e3e7ed; vertical-align: top; }
th, td.num, .badge { white-space: nowrap; }
td.wrap { overflow-wrap: anywhere; }
th { background: #f3f5f8; font-weight: 600; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-weight: 600;
  font-size: 12px; border: 1px solid; }
.ok { color: #17643a; background: #e3f4ea; border-color: #9fd3b3; }
.bad { color: #9b1c1c; background: #fbe6e6; border-color: #eba7a7; }
.warn { color: #7a5200; background: #fff3d6; border-color: #e8c877; }
.cards { display: flex; flex-wrap: wrap; gap: 10px; margin: 10px 0; }
.card { border: 1px solid #d5dbe3; border-radius: 6px; padding: 8px 12px; min-width: 150px; }
.card .v { font-size: 20px; font-weight: 650; }
.card .k { color: #5a6473; font-size: 12px; }
svg { display: block; width: 100%; height: auto; margin: 4px 0 8px; }
svg text { font: 11px system-ui, "DejaVu Sans", sans-serif; fill: #1d2430; }
.axis { stroke: #9aa4b2; stroke-width: 1; }
.grid { stroke: #e3e7ed; stroke-width: 1; }
.healthy, .rank-1 { fill: #3f9d63; }
.unhealthy, .rank-4 { fill: #d04545; }
.unknown, .rank-0 { fill: #eef1f5; }
.rank-2 { fill: #b8c2cf; }
.rank-3 { fill: #e0a526; }
.cond-active { fill: #d04545; }
.cond-raised { fill: #5a1010; }
.cond-track { fill: #f3f5f8; }
.bar-ok { fill: #7fb893; }
.bar-bad { fill: #d04545; }
.bar-skip { fill: #e0a526; }
.bar-backlog { fill: #8a5cc2; }
.bar-anom { fill: #4a78c2; }
.value { fill: none; stroke: #2b5fad; stroke-width: 1.2; }
.coverage { fill: none; stroke: #3f9d63; stroke-width: 1.5; }
.limit { stroke: #c62828; stroke-width: 1.3; stroke-dasharray: 6 3; }
.center { stroke: #5a6473; stroke-width: 1; stroke-dasharray: 2 3; }
.finding { fill: #c62828; fill-opacity: 0.55; }
figure { margin: 12px 0 18px; break-inside: avoid; page-break-inside: avoid; }
figcaption { font-weight: 600; }
section { break-inside: auto; }
@media print {
  body { max-width: none; padding: 0; font-size: 11pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  h2 { break-after: avoid; }
  table, svg { break-inside: avoid; }
}
)css";

}  // namespace

// Replaces the five characters that are special in HTML text and in single- or double-quoted
// attributes, so "a<b" becomes "a&lt;b". The reserve is only a lower bound, since each escape
// grows the output.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// NaN and infinities print as "n/a", and the zero test also turns -0 into "0". Otherwise six
// significant digits are kept, so 1234567 prints as 1.23457e+06.
std::string num(double v) {
  if (!std::isfinite(v)) return "n/a";
  if (v == 0) return "0";
  return fmt::format("{:.6g}", v);
}

// SVG coordinates with one decimal.
std::string xy(double v) { return fmt::format("{:.1f}", v); }

// A zero whole gives "n/a" rather than a division by zero; 1 of 3 gives 33.3%.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "n/a";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// ncols_ is at least 1 so colw_ never divides by zero; an empty timeline gets one column spanning
// the whole plot width.
Page::Page(const ReportModel& m, std::string_view generated_at)
    : m_(m), generated_at_(generated_at) {
  const auto& cols = m_.timeline.columns();
  ncols_ = std::max<std::size_t>(cols.size(), 1);
  colw_ = kPlot / static_cast<double>(ncols_);
}

std::string Page::render() {
  out_.reserve(256 * 1024);
  out_ += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out_ += "<title>telmir report</title><style>";
  out_ += kStyle;
  out_ += "</style></head><body>\n";
  out_ += fmt::format(
      "<h1>telmir report</h1><p class=\"muted\">Written {} from the QA chain "
      "<code>{}</code>.</p>\n",
      esc(generated_at_), esc(m_.sources.qa_chain_path));
  // Sections append to out_ in page order, and the finished buffer is moved out as the result.
  summary();
  health();
  decisions();
  spc();
  behavioral();
  elements();
  out_ += "</body></html>\n";
  return std::move(out_);
}

// --- shared pieces ---------------------------------------------------------------------

void Page::time_axis(double y) {
  // The axis line is drawn even for an empty timeline; the labels need a started timeline for its
  // origin.
  out_ += fmt::format(R"(<line class="axis" x1="{}" y1="{}" x2="{}" y2="{}"/>)", xy(kLeft), xy(y),
                      xy(kLeft + kPlot), xy(y));
  if (!m_.timeline.started()) return;
  const std::int64_t start = m_.timeline.origin();
  // end is the start of the column after the last, so the right label marks where the last column
  // ends.
  const std::int64_t end = m_.timeline.column_start(ncols_);
  // Start, middle and end; the date only where it changes from the label before.
  std::string previous_date;
  for (int i = 0; i <= 2; ++i) {
    const double x = kLeft + kPlot * i / 2.0;
    // Integer arithmetic: for start 0 and end 3600000 the middle label is at 1800000 ms.
    const std::int64_t t = start + (end - start) * i / 2;
    const char* anchor = i == 0 ? "start" : (i == 2 ? "end" : "middle");
    const std::string stamp = platform::format_rfc3339_utc_millis(t);  // YYYY-MM-DDTHH:MM:SS.mmmZ
    const std::string date = stamp.substr(0, 10);
    // Spans under a minute show HH:MM:SS.mmm, 12 characters from offset 11; longer ones show only
    // HH:MM.
    const bool seconds_apart = end - start < 60 * 1000;
    std::string label = stamp.substr(11, seconds_apart ? 12 : 5) + " UTC";
    // The first label always gets its date, since previous_date starts empty; a later one gets it
    // only when the day differs.
    if (date != previous_date) label = fmt::format("{} {}", date, label);
    previous_date = date;
    out_ += fmt::format(R"(<line class="axis" x1="{0}" y1="{1}" x2="{0}" y2="{2}"/>)", xy(x), xy(y),
                        xy(y + 4));
    out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="{}">{}</text>)", xy(x), xy(y + 16),
                        anchor, label);
  }
}

void Page::svg_open(std::string_view cls, double height, std::string_view label) {
  // The viewBox is kWidth wide and as tall as the caller asked, and the stylesheet scales the SVG
  // to the page width.
  out_ += fmt::format(
      R"(<svg class="{}" viewBox="0 0 {} {}" role="img" aria-label="{}" xmlns="http://www.w3.org/2000/svg">)",
      cls, xy(kWidth), xy(height), esc(label));
}

void Page::row_label(double y, std::string_view text) {
  // Labels end eight units left of the plot, right-aligned against it.
  out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 8), xy(y),
                      esc(text));
}

void Page::card(std::string_view value, std::string_view key, std::string_view cls) {
  out_ +=
      fmt::format(R"(<div class="card {}"><div class="v">{}</div><div class="k">{}</div></div>)",
                  cls, esc(value), esc(key));
}

// --- summary ------------------------------------------------------------------------------

void Page::summary() {
  out_ += "<section id=\"summary\"><h2>Summary</h2>\n<div class=\"cards\">";
  bool all_ok = !m_.verdicts.empty();
  for (const ChainVerdict& v : m_.verdicts) all_ok = all_ok && v.ran && v.ok;
  // The card is styled ok only when the last overall state is exactly "healthy". With no snapshot
  // it reads "no snapshot" and is styled bad.
  card(m_.last_overall.empty() ? "no snapshot" : m_.last_overall, "latest snapshot",
       m_.last_overall == "healthy" ? "ok" : "bad");
  card(fmt::format("{}", m_.qa_records), "QA records");
  card(fmt::format("{}", m_.decisions), "decisions in the governance chain");
  // This is the share of verifications that were all clear, and it reads "n/a" when none were
  // verified.
  card(percent(m_.all_clear, m_.verified), "verifications all clear");
  out_ +=
      "</div>\n<h3>Verification of both chains</h3><table class=\"verdicts\">"
      "<tr><th>Chain</th><th>Verdict</th><th class=\"num\">Records</th>"
      "<th class=\"num\">Problems</th><th>First problems</th></tr>";
  // An empty verdict list shows a single not-verified row spanning all five columns.
  if (m_.verdicts.empty()) {
    out_ += "<tr><td colspan=\"5\" class=\"muted\">not verified</td></tr>";
  }
  for (const ChainVerdict& v : m_.verdicts) {
    std::string verdict;
    if (!v.ran) {
      verdict = "<span class=\"badge warn\">could not verify</span>";
    } else if (v.ok) {
      verdict = "<span class=\"badge ok\">verified</span>";
    } else {
      verdict = "<span class=\"badge bad\">problems found</span>";
    }
    std::string problems;
    // A chain that could not be verified shows its error, followed by any first problems listed.
    if (!v.ran) problems = esc(v.error);
    for (const std::string& p : v.first_problems)
      problems += "<div class=\"mono\">" + esc(p) + "</div>";
    out_ += fmt::format(
        "<tr data-chain=\"{}\"><td>{}<div class=\"mono muted\">{}</div></td><td>{}</td>"
        "<td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"wrap\">{}</td></tr>",
        esc(v.chain), esc(v.chain), esc(v.path), verdict, v.records, v.problem_count, problems);
  }
  out_ += "</table>\n<h3>Installation</h3><table class=\"facts\">";
  // Empty values show a muted "unknown". Values are monospaced unless mono is false, as for the
  // time span.
  auto fact = [&](std::string_view k, std::string_view v, bool mono = true) {
    out_ += fmt::format("<tr><th>{}</th><td{}>{}</td></tr>", esc(k), mono ? " class=\"mono\"" : "",
                        v.empty() ? "<span class=\"muted\">unknown</span>" : esc(v));
  };
  fact("Repository root", m_.sources.repo_root);
  fact("Runtime directory", m_.sources.runtime_dir);
  std::string chains;
  // Governance chain paths are joined with ", " into one fact.
  for (const std::string& c : m_.sources.governance_chains)
    chains += (chains.empty() ? "" : ", ") + c;
  fact("Governance chain", chains);
  fact("QA chain", m_.sources.qa_chain_path);
  fact("SPC baseline file", m_.sources.spc_baseline_path);
  fact("Time span",
       m_.first_timestamp.empty() ? std::string() : m_.first_timestamp + " to " + m_.last_timestamp,
       false);
  // The head fact shows "unknown" when the last QA record had no hash.
  fact("QA chain head", m_.head_hash.empty()
                            ? std::string()
                            : fmt::format("sequence {}, {}", m_.head_sequence, m_.head_hash));
  std::string keys;
  for (const std::string& k : m_.key_ids) keys += (keys.empty() ? "" : ", ") + k;
  fact("QA key identifier", keys);
  fact("Executable digest", m_.binary_sha256);
  fact("Toolchain", m_.toolchain_version);
  out_ +=
      "</table>\n<h3>QA records by type</h3><table class=\"type-counts\">"
      "<tr><th>Record type</th><th class=\"num\">Count</th></tr>";
  for (const auto& [type, n] : m_.type_counts) {
    out_ += fmt::format(
        "<tr data-type=\"{0}\"><td><code>{0}</code></td><td class=\"num\">{1}</td></tr>", esc(type),
        n);
  }
  // The extra row appears only when some QA lines could not be read as JSON.
  if (m_.qa_unreadable_lines > 0) {
    out_ += fmt::format("<tr><td>lines that are not JSON</td><td class=\"num\">{}</td></tr>",
                        m_.qa_unreadable_lines);
  }
  out_ += "</table></section>\n";
}

}  // namespace telmir::report::html

namespace telmir::report {

// Each call builds a fresh Page, so no output buffer is shared between renders.
std::string render_report_html(const ReportModel& model, std::string_view generated_at) {
  return html::Page(model, generated_at).render();
}

}  // namespace telmir::report
