/*
 * Builds one self-contained HTML report from a ReportModel: an inline stylesheet, then six
 * sections in a fixed order (summary, health timeline, decision verification, SPC, behavioural
 * analysis, element verification). Every section appends markup to the single string buffer of a
 * Page, so the page's order is the order of the calls in render. Charts are inline SVG sharing one
 * geometry: a label gutter of kLeft units, a plot kPlot wide split into as many equal columns as
 * the model's timeline has, and a right margin for status text. Model text passes through esc
 * before it enters markup, and numbers pass through num, xy or percent. RunPainter merges runs of
 * equally classed columns into single rectangles.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/rfc3339.h"
#include "report/report.h"

namespace telmir::report {
namespace {

// Chart geometry, in SVG user units: a label gutter on the left, then the plot.
constexpr double kLeft = 150;
// Plot width. Every time-based chart divides it evenly among the timeline's columns.
constexpr double kPlot = 720;
// Right margin. It holds the text placed after the plot, such as "active"/"cleared" and the
// control-limit labels.
constexpr double kRight = 120;
// Total SVG width, 990 units. It is the viewBox width of every chart, and CSS scales it to the
// page.
constexpr double kWidth = kLeft + kPlot + kRight;

// Inline stylesheet, so the report needs no other file. The classes it styles (healthy, rank-0 to
// rank-4, cond-*, bar-*, value, limit, finding) are the class strings emitted below. Renaming one
// on only one side leaves those shapes unstyled.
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

// Replaces the five characters that HTML reads as markup or quote delimiters, so the result fits
// both text content and attribute values. For example, a<"b" becomes a&lt;&quot;b&quot;. The
// reserve is only a lower bound, since each replacement grows the output.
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

// Non-finite values print as "n/a". Zero is caught first because -0.0 compares equal to 0 and
// would otherwise print as "-0". Everything else gets six significant digits, so 0.5 stays "0.5"
// and 1234567 becomes "1.23457e+06".
std::string num(double v) {
  if (!std::isfinite(v)) return "n/a";
  if (v == 0) return "0";
  return fmt::format("{:.6g}", v);
}

// SVG coordinates with one decimal.
std::string xy(double v) { return fmt::format("{:.1f}", v); }

// A zero whole gives "n/a" rather than dividing by zero. For example, 3 of 8 gives "37.5%".
std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "n/a";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Consecutive columns with the same class become one rectangle.
class RunPainter {
 public:
  // The painter holds out by reference, so that string must outlive it. Column i starts at x0 + i
  // * column_width, and all rectangles share the same y and height.
  RunPainter(std::string& out, double x0, double column_width, double y, double h)
      : out_(out), x0_(x0), w_(column_width), y_(y), h_(h) {}
  // A run grows only when the class is the same and the column is exactly the next one (end_). A
  // different class or a skipped column ends the run. Columns must therefore arrive in increasing
  // order. Example: paint(0,"a"), paint(1,"a"), paint(2,"b") writes one rectangle two columns wide
  // for "a" and starts a run for "b".
  void paint(std::size_t column, std::string_view cls) {
    if (cls == cls_ && column == end_) {
      ++end_;
      return;
    }
    flush();
    cls_ = std::string(cls);
    start_ = column;
    end_ = column + 1;
  }
  // Writes the pending run. An empty class or "none" writes nothing, which lets a caller break
  // runs without drawing. Callers must flush after the last paint or that run is lost. Clearing
  // cls_ makes a second flush a no-op.
  void flush() {
    if (!cls_.empty() && cls_ != "none" && end_ > start_) {
      out_ += fmt::format(R"(<rect class="{}" x="{}" y="{}" width="{}" height="{}"/>)", cls_,
                          xy(x0_ + w_ * static_cast<double>(start_)), xy(y_),
                          xy(w_ * static_cast<double>(end_ - start_)), xy(h_));
    }
    cls_.clear();
  }

 private:
  std::string& out_;
  double x0_, w_, y_, h_;
  std::string cls_;
  // The current run covers the half-open column range [start_, end_).
  std::size_t start_ = 0, end_ = 0;
};

// Renders the report once into out_. It keeps the model by reference, so the model must outlive
// the Page. ncols_ and colw_ are fixed at construction, and all timeline charts use them so their
// columns line up under the same time axis.
class Page {
 public:
  // ncols_ is at least 1, so colw_ is never a division by zero. An empty timeline gives one column
  // 720 wide, and 360 columns give colw_ = 2.
  Page(const ReportModel& m, std::string_view generated_at) : m_(m), generated_at_(generated_at) {
    const auto& cols = m_.timeline.columns();
    ncols_ = std::max<std::size_t>(cols.size(), 1);
    colw_ = kPlot / static_cast<double>(ncols_);
  }

  std::string render() {
    // Reserves 256 KiB up front to limit reallocations while the sections append.
    out_.reserve(256 * 1024);
    out_ += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    out_ += "<title>telmir report</title><style>";
    out_ += kStyle;
    out_ += "</style></head><body>\n";
    // Both the timestamp and the chain path come from outside the markup and are escaped.
    out_ += fmt::format(
        "<h1>telmir report</h1><p class=\"muted\">Written {} from the QA chain "
        "<code>{}</code>.</p>\n",
        esc(generated_at_), esc(m_.sources.qa_chain_path));
    // Each section opens and closes its own <section> element, so the calls can be reordered
    // without unbalancing tags.
    summary();
    health();
    decisions();
    spc();
    behavioral();
    elements();
    out_ += "</body></html>\n";
    // Moves the buffer out rather than copying it. A second render on the same Page would start
    // from the moved-from string, so each Page renders once.
    return std::move(out_);
  }

 private:
  // --- shared pieces ---------------------------------------------------------------------

  void time_axis(double y) {
    // The baseline is always drawn. Tick labels come only once the timeline has seen a position,
    // since origin() means nothing before that.
    out_ += fmt::format(R"(<line class="axis" x1="{}" y1="{}" x2="{}" y2="{}"/>)", xy(kLeft), xy(y),
                        xy(kLeft + kPlot), xy(y));
    if (!m_.timeline.started()) return;
    const std::int64_t start = m_.timeline.origin();
    // The axis ends at the start of the column after the last one, which is the end of the last
    // column's span. Example: origin 0, width 1000 ms and 720 columns give end = 720000.
    const std::int64_t end = m_.timeline.column_start(ncols_);
    // Start, middle and end; the date only where it changes from the label before.
    std::string previous_date;
    for (int i = 0; i <= 2; ++i) {
      const double x = kLeft + kPlot * i / 2.0;
      // Integer interpolation gives start, midpoint and end for i = 0, 1, 2.
      const std::int64_t t = start + (end - start) * i / 2;
      // The first label starts at the tick and the last one ends at it, so neither runs outside
      // the plot.
      const char* anchor = i == 0 ? "start" : (i == 2 ? "end" : "middle");
      const std::string stamp = platform::format_rfc3339_utc_millis(t);  // YYYY-MM-DDTHH:MM:SS.mmmZ
      const std::string date = stamp.substr(0, 10);
      // Spans under a minute show the time down to the millisecond (12 characters from offset 11,
      // e.g. "12:00:05.250"). Longer spans show only HH:MM.
      const bool seconds_apart = end - start < 60 * 1000;
      std::string label = stamp.substr(11, seconds_apart ? 12 : 5) + " UTC";
      // previous_date starts empty, so the first label always carries the date. Later labels carry
      // it only when the day changes.
      if (date != previous_date) label = fmt::format("{} {}", date, label);
      previous_date = date;
      out_ += fmt::format(R"(<line class="axis" x1="{0}" y1="{1}" x2="{0}" y2="{2}"/>)", xy(x),
                          xy(y), xy(y + 4));
      out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="{}">{}</text>)", xy(x), xy(y + 16),
                          anchor, label);
    }
  }

  // The fixed viewBox width lets CSS scale every chart to the same width. cls is inserted
  // unescaped, and every caller passes a fixed name. label is escaped because it can contain a
  // metric id.
  void svg_open(std::string_view cls, double height, std::string_view label) {
    out_ += fmt::format(
        R"(<svg class="{}" viewBox="0 0 {} {}" role="img" aria-label="{}" xmlns="http://www.w3.org/2000/svg">)",
        cls, xy(kWidth), xy(height), esc(label));
  }

  // Right-aligned so the text ends 8 units left of the plot.
  void row_label(double y, std::string_view text) {
    out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 8), xy(y),
                        esc(text));
  }

  // value and key are escaped. cls is a fixed class name.
  void card(std::string_view value, std::string_view key, std::string_view cls = "") {
    out_ +=
        fmt::format(R"(<div class="card {}"><div class="v">{}</div><div class="k">{}</div></div>)",
                    cls, esc(value), esc(key));
  }

  // --- summary ------------------------------------------------------------------------------

  void summary() {
    out_ += "<section id=\"summary\"><h2>Summary</h2>\n<div class=\"cards\">";
    bool all_ok = !m_.verdicts.empty();
    for (const ChainVerdict& v : m_.verdicts) all_ok = all_ok && v.ran && v.ok;
    // Only the exact state "healthy" gets the ok style. Any other state, including the "no
    // snapshot" placeholder, is styled bad.
    card(m_.last_overall.empty() ? "no snapshot" : m_.last_overall, "latest snapshot",
         m_.last_overall == "healthy" ? "ok" : "bad");
    card(fmt::format("{}", m_.qa_records), "QA records");
    card(fmt::format("{}", m_.decisions), "decisions in the governance chain");
    // Uses the same ratio as the decisions card, and shows "n/a" when nothing was verified.
    card(percent(m_.all_clear, m_.verified), "verifications all clear");
    out_ +=
        "</div>\n<h3>Verification of both chains</h3><table class=\"verdicts\">"
        "<tr><th>Chain</th><th>Verdict</th><th class=\"num\">Records</th>"
        "<th class=\"num\">Problems</th><th>First problems</th></tr>";
    // A placeholder row keeps the table from being empty when neither chain was verified.
    if (m_.verdicts.empty()) {
      out_ += "<tr><td colspan=\"5\" class=\"muted\">not verified</td></tr>";
    }
    for (const ChainVerdict& v : m_.verdicts) {
      std::string verdict;
      // There are three verdicts. A chain that did not run shows its error in the problems cell,
      // ahead of any first problems.
      if (!v.ran) {
        verdict = "<span class=\"badge warn\">could not verify</span>";
      } else if (v.ok) {
        verdict = "<span class=\"badge ok\">verified</span>";
      } else {
        verdict = "<span class=\"badge bad\">problems found</span>";
      }
      std::string problems;
      if (!v.ran) problems = esc(v.error);
      for (const std::string& p : v.first_problems)
        problems += "<div class=\"mono\">" + esc(p) + "</div>";
      // verdict and problems are inserted raw because they are already markup, built from literals
      // and escaped text.
      out_ += fmt::format(
          "<tr data-chain=\"{}\"><td>{}<div class=\"mono muted\">{}</div></td><td>{}</td>"
          "<td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"wrap\">{}</td></tr>",
          esc(v.chain), esc(v.chain), esc(v.path), verdict, v.records, v.problem_count, problems);
    }
    out_ += "</table>\n<h3>Installation</h3><table class=\"facts\">";
    // Empty values show a muted "unknown". Values are monospaced unless mono is false, and they
    // are escaped here, so callers pass plain text.
    auto fact = [&](std::string_view k, std::string_view v, bool mono = true) {
      out_ +=
          fmt::format("<tr><th>{}</th><td{}>{}</td></tr>", esc(k), mono ? " class=\"mono\"" : "",
                      v.empty() ? "<span class=\"muted\">unknown</span>" : esc(v));
    };
    fact("Repository root", m_.sources.repo_root);
    fact("Runtime directory", m_.sources.runtime_dir);
    std::string chains;
    // Joins the names with ", ". No names give an empty string and therefore "unknown".
    for (const std::string& c : m_.sources.governance_chains)
      chains += (chains.empty() ? "" : ", ") + c;
    fact("Governance chain", chains);
    fact("QA chain", m_.sources.qa_chain_path);
    fact("SPC baseline file", m_.sources.spc_baseline_path);
    // Left empty when there is no first timestamp, so the row reads "unknown" rather than " to ".
    fact("Time span",
         m_.first_timestamp.empty() ? std::string()
                                    : m_.first_timestamp + " to " + m_.last_timestamp,
         false);
    // With no head hash the whole row reads "unknown", even if a sequence number exists.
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
          "<tr data-type=\"{0}\"><td><code>{0}</code></td><td class=\"num\">{1}</td></tr>",
          esc(type), n);
    }
    // This row appears only when some lines of the QA chain could not be parsed as JSON.
    if (m_.qa_unreadable_lines > 0) {
      out_ += fmt::format("<tr><td>lines that are not JSON</td><td class=\"num\">{}</td></tr>",
                          m_.qa_unreadable_lines);
    }
    out_ += "</table></section>\n";
  }

  // --- health ------------------------------------------------------------------------------

  void health() {
    out_ += "<section id=\"health\"><h2>Health timeline</h2>\n";
    out_ += fmt::format(
        "<p class=\"note\">{} snapshots, {} unhealthy. Each band shows the state recorded by the "
        "latest snapshot; a state holds until the next snapshot.</p>",
        m_.snapshots, m_.unhealthy_snapshots);
    const auto& cols = m_.timeline.columns();
    // Sorts indices rather than names, so the strips appear alphabetically while k still indexes
    // each column's checks vector.
    std::vector<std::size_t> check_order(m_.check_names.size());
    std::iota(check_order.begin(), check_order.end(), 0);
    std::sort(check_order.begin(), check_order.end(),
              [&](std::size_t a, std::size_t b) { return m_.check_names[a] < m_.check_names[b]; });
    const double row = 16;
    const double rows =
        1 + static_cast<double>(m_.conditions.size()) + static_cast<double>(check_order.size());
    // Height for the top margin, one 16-unit row per band, the gaps and the axis. Example: 2
    // conditions and 3 checks make 6 rows, so 20 + 96 + 24 + 30 = 170.
    const double height = 20 + rows * row + 24 + 30;
    svg_open("health-timeline", height, "health over time");
    double y = 14;
    // Overall state band.
    out_ += "<g class=\"health-band\">";
    row_label(y + 11, "overall");
    {
      // Bars are 3 units shorter than a row, which leaves a gap between rows.
      RunPainter p(out_, kLeft, colw_, y, row - 3);
      int state = 0;  // 0 unknown, 1 healthy, 2 unhealthy
      for (std::size_t i = 0; i < cols.size(); ++i) {
        const TimeColumn& c = cols[i];
        // A column with a snapshot is painted unhealthy if any snapshot in it was. The state
        // carried forward is the last snapshot's state. Example: unhealthy then healthy within one
        // column paints red, and the following empty columns paint green. Columns before the first
        // snapshot stay unknown.
        int here = state;
        if (c.has_snapshot()) {
          here = c.unhealthy > 0 ? 2 : 1;
          state = c.last_unhealthy ? 2 : 1;
        }
        p.paint(i, here == 0 ? "unknown" : (here == 1 ? "healthy" : "unhealthy"));
      }
      p.flush();
    }
    out_ += "</g>";
    y += row + 6;
    // One row per condition.
    for (std::size_t k = 0; k < m_.conditions.size(); ++k) {
      const ConditionRow& cr = m_.conditions[k];
      // data-active reflects the current state, not the drawn history.
      out_ += fmt::format(R"(<g class="condition-row" data-code="{}" data-active="{}">)",
                          esc(cr.code), cr.active_now ? "yes" : "no");
      row_label(y + 11, cr.code);
      // A full-width background track, so rows without any active span remain visible.
      out_ += fmt::format(R"(<rect class="cond-track" x="{}" y="{}" width="{}" height="{}"/>)",
                          xy(kLeft), xy(y), xy(kPlot), xy(row - 3));
      RunPainter p(out_, kLeft, colw_, y, row - 3);
      // carry holds the active state that the latest snapshot left behind. Columns without a
      // snapshot repeat it.
      bool carry = false;
      std::string raised;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        // A column whose vector is shorter than k counts as all bits clear.
        const std::uint8_t bits = k < cols[i].conditions.size() ? cols[i].conditions[k] : 0;
        bool active = carry;
        if (cols[i].has_snapshot()) {
          active = (bits & TimeColumn::kActive) != 0;
          carry = (bits & TimeColumn::kActiveLast) != 0;
        }
        // "none" ends an active run without drawing anything.
        p.paint(i, active ? "cond-active" : "none");
        // Raise marks are gathered separately and appended after the flush, so they paint on top
        // of the active runs. They are at least 2 units wide so they stay visible in narrow
        // columns, and they reach 1 unit above and below the row.
        if (bits & TimeColumn::kRaised) {
          raised +=
              fmt::format(R"(<rect class="cond-raised" x="{}" y="{}" width="{}" height="{}"/>)",
                          xy(kLeft + colw_ * static_cast<double>(i)), xy(y - 1),
                          xy(std::max(colw_, 2.0)), xy(row - 1));
        }
      }
      p.flush();
      out_ += raised;
      // The row's current state, written into the right margin.
      out_ += fmt::format(R"(<text x="{}" y="{}">{}</text>)", xy(kLeft + kPlot + 6), xy(y + 11),
                          cr.active_now ? "active" : "cleared");
      out_ += "</g>";
      y += row;
    }
    // The gap appears only when at least one condition row was drawn.
    if (!m_.conditions.empty()) y += 6;
    // One strip per check.
    for (std::size_t k : check_order) {
      out_ += fmt::format(R"(<g class="check-strip" data-check="{}">)", esc(m_.check_names[k]));
      row_label(y + 11, m_.check_names[k]);
      RunPainter p(out_, kLeft, colw_, y, row - 3);
      int carry = 0;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        // A zero byte means no data for this column, and the carried rank is repeated. Otherwise
        // the low nibble is this column's rank and the high nibble is carried forward. Example:
        // 0x31 paints rank 1 here and leaves 3 for the following empty columns.
        const std::uint8_t bits = k < cols[i].checks.size() ? cols[i].checks[k] : 0;
        int rank = carry;
        if (bits != 0) {
          rank = bits & 0x0f;
          carry = bits >> 4;
        }
        // The class name rank-N needs a matching style rule. kStyle defines rank-0 to rank-4.
        p.paint(i, fmt::format("rank-{}", rank));
      }
      p.flush();
      out_ += "</g>";
      y += row;
    }
    // The time axis sits 4 units below the last strip.
    time_axis(y + 4);
    out_ += "</svg>\n";
    out_ +=
        "<p class=\"note\">Checks: <span class=\"badge ok\">pass</span> "
        "<span class=\"badge bad\">fail</span> <span class=\"badge warn\">warning</span> "
        "grey: not applicable. Dark marks on a condition row: a condition record was "
        "written.</p>";
    out_ +=
        "<h3>Conditions</h3><table class=\"conditions\"><tr><th>Code</th><th>First raised</th>"
        "<th>Last seen</th><th class=\"num\">Condition records</th><th class=\"num\">In "
        "snapshots</th><th>Now</th></tr>";
    if (m_.conditions.empty())
      out_ += "<tr><td colspan=\"6\" class=\"muted\">none raised</td></tr>";
    for (const ConditionRow& cr : m_.conditions) {
      out_ += fmt::format(
          "<tr data-code=\"{0}\"><td><code>{0}</code></td><td>{1}</td><td>{2}</td>"
          "<td class=\"num\">{3}</td><td class=\"num\">{4}</td><td>{5}</td></tr>",
          esc(cr.code), esc(cr.first_seen), esc(cr.last_seen), cr.detected, cr.snapshots,
          cr.active_now ? "<span class=\"badge bad\">active</span>"
                        : "<span class=\"badge ok\">cleared</span>");
    }
    out_ += "</table></section>\n";
  }

  // Bars per time column; `value` gives (total, part drawn in the second class).
  template <class F>
  void time_bars(std::string_view cls, std::string_view label, std::string_view main_cls,
                 std::string_view part_cls, F value) {
    const auto& cols = m_.timeline.columns();
    // The tallest total sets the scale for every bar in the chart.
    double top = 0;
    for (const TimeColumn& c : cols) top = std::max(top, value(c).first);
    const double h = 90;
    svg_open(cls, h + 40, label);
    // The scale labels are the top value near the top and 0 at the baseline (y = 10 + h).
    out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 8), xy(16),
                        num(top));
    out_ +=
        fmt::format(R"(<text x="{}" y="{}" text-anchor="end">0</text>)", xy(kLeft - 8), xy(10 + h));
    row_label(10 + h / 2, label);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const auto [total, part] = value(cols[i]);
      // Empty columns are skipped, and an all-zero chart draws no bars, so top is never a divisor
      // when it is 0.
      if (total <= 0 || top <= 0) continue;
      const double x = kLeft + colw_ * static_cast<double>(i);
      // Bars are one unit narrower than their column when the column is wider than 3, leaving a
      // gap. They are never narrower than 0.6. Example: colw_ 10 gives 9, and colw_ 2 gives 2.
      const double w = std::max(colw_ - (colw_ > 3 ? 1 : 0), 0.6);
      // The part sits at the bottom and the remainder is stacked above it. Example: h 90, top 40,
      // total 20, part 5 give th 45 and ph 11.25. The main rectangle spans y 55 with height 33.75,
      // and the part spans y 88.75 with height 11.25.
      const double th = h * total / top;
      const double ph = h * part / top;
      if (th - ph > 0) {
        out_ += fmt::format(R"(<rect class="{}" x="{}" y="{}" width="{}" height="{}"/>)", main_cls,
                            xy(x), xy(10 + h - th), xy(w), xy(th - ph));
      }
      if (ph > 0) {
        out_ += fmt::format(R"(<rect class="{}" x="{}" y="{}" width="{}" height="{}"/>)", part_cls,
                            xy(x), xy(10 + h - ph), xy(w), xy(std::max(ph, 1.0)));
      }
    }
    time_axis(10 + h + 2);
    out_ += "</svg>\n";
  }

  // --- decision verification ----------------------------------------------------------------

  void decisions() {
    out_ += "<section id=\"decisions\"><h2>Decision verification</h2>\n<div class=\"cards\">";
    card(fmt::format("{}", m_.verified), "decisions audited");
    card(percent(m_.all_clear, m_.verified), "all clear",
         m_.all_clear == m_.verified ? "ok" : "bad");
    card(fmt::format("{}", m_.verified - m_.all_clear), "with failures");
    card(fmt::format("{}", m_.skipped), "skipped");
    card(fmt::format("{}", m_.backlog_warnings), "backlog warnings");
    out_ += "</div>";
    // The bar height is the number of decisions verified, and its red part is those with a failed
    // check.
    time_bars("decisions-chart", "audited", "bar-ok", "bar-bad", [](const TimeColumn& c) {
      return std::pair<double, double>(static_cast<double>(c.verified),
                                       static_cast<double>(c.verified - c.all_clear));
    });
    out_ +=
        "<p class=\"note\">Green: decisions verified all clear; red: decisions with a failed "
        "check.</p>";
    // The skipped/backlog chart is drawn only when there is something to show.
    if (m_.skipped + m_.backlog_warnings > 0) {
      time_bars("skipped-chart", "skipped / backlog", "bar-skip", "bar-backlog",
                [](const TimeColumn& c) {
                  return std::pair<double, double>(static_cast<double>(c.skipped + c.backlog),
                                                   static_cast<double>(c.backlog));
                });
      out_ += "<p class=\"note\">Amber: decisions skipped; violet: backlog warnings.</p>";
    }
    // Keys are escaped. cls and head are fixed strings from the calls below. An empty map gives a
    // "none" row.
    auto count_table = [&](std::string_view cls, std::string_view head,
                           const std::map<std::string, std::uint64_t>& counts) {
      out_ += fmt::format("<table class=\"{}\"><tr><th>{}</th><th class=\"num\">Failures</th></tr>",
                          cls, head);
      if (counts.empty()) out_ += "<tr><td colspan=\"2\" class=\"muted\">none</td></tr>";
      for (const auto& [k, n] : counts) {
        out_ +=
            fmt::format("<tr><td><code>{}</code></td><td class=\"num\">{}</td></tr>", esc(k), n);
      }
      out_ += "</table>";
    };
    out_ += "<h3>Failures by check</h3>";
    count_table("failures-by-check", "Check", m_.failures_by_check);
    out_ += "<h3>Failures by condition</h3>";
    count_table("failures-by-condition", "Condition", m_.failures_by_condition);
    if (!m_.skip_reasons.empty()) {
      out_ += "<h3>Skipped decisions by reason</h3>";
      count_table("skip-reasons", "Reason", m_.skip_reasons);
    }
    out_ +=
        "<h3>Latest failures</h3><table class=\"latest-failures\"><tr><th>Time</th>"
        "<th>Governance record</th><th>Tool</th><th>Failed checks</th></tr>";
    if (m_.latest_failures.empty()) out_ += "<tr><td colspan=\"4\" class=\"muted\">none</td></tr>";
    // Walks the list backwards, so the rows appear in reverse of their stored order.
    for (auto it = m_.latest_failures.rbegin(); it != m_.latest_failures.rend(); ++it) {
      std::string failures;
      for (const std::string& f : it->failures) failures += "<div>" + esc(f) + "</div>";
      out_ += fmt::format(
          "<tr><td>{}<div class=\"muted\">QA #{}</div></td><td class=\"mono\">{}</td>"
          "<td>{} <span class=\"muted\">{}</span></td><td class=\"wrap\">{}</td></tr>",
          esc(it->timestamp), it->sequence, esc(it->governance_record_hash), esc(it->tool_name),
          esc(it->decision_type), failures);
    }
    out_ += "</table></section>\n";
  }

  // --- SPC ---------------------------------------------------------------------------------

  void spc() {
    out_ += "<section id=\"spc\"><h2>Statistical process control</h2>\n";
    out_ += fmt::format(
        "<p class=\"note\">The value of each metric after every decision of the governance chain "
        "({} decisions), recomputed with telmir's own metric code, against the limits in the "
        "baseline file. Red dashed lines: upper and lower control limits; grey: center line; red "
        "dots: recorded findings. Each pixel column shows the lowest and highest value of the "
        "decisions it covers. telmir counts the decisions it primes at start and verifies again "
        "in the same run twice, so the counting metrics it recorded can lie above this line.</p>",
        m_.decisions);
    // There are three cases: no baseline file, a file that could not be used, or a usable file,
    // which adds no note.
    if (!m_.baseline_file_present) {
      out_ +=
          "<p class=\"note\"><span class=\"badge warn\">no baseline file</span> telmir is "
          "still learning; no limits yet.</p>";
    } else if (!m_.baseline_error.empty()) {
      out_ += fmt::format(
          "<p class=\"note\"><span class=\"badge bad\">baseline file unusable"
          "</span> {} (telmir learns anew at its next start).</p>",
          esc(m_.baseline_error));
    }
    out_ +=
        "<table class=\"spc-counts\"><tr><th>Metric</th><th>Name</th><th class=\"num\">Latest"
        "</th><th class=\"num\">LCL</th><th class=\"num\">UCL</th><th class=\"num\">Findings"
        "</th></tr>";
    for (const SpcChart& c : m_.spc) {
      out_ += fmt::format(
          "<tr data-metric=\"{0}\"><td><a href=\"#chart-{0}\">{0}</a></td><td>{1}</td>"
          "<td class=\"num\">{2}</td><td class=\"num\">{3}</td><td class=\"num\">{4}</td>"
          "<td class=\"num\">{5}</td></tr>",
          esc(c.metric_id), esc(c.metric_name), m_.decisions ? num(c.last_value) : "n/a",
          c.baseline ? num(c.baseline->lcl) : "none", c.baseline ? num(c.baseline->ucl) : "none",
          c.finding_count);
    }
    out_ += "</table>";
    // Charts follow the summary table in the same order, and each one is anchored as
    // chart-<metric_id> for the table's links.
    for (const SpcChart& c : m_.spc) chart(c);
    out_ += "</section>\n";
  }

  void chart(const SpcChart& c) {
    // Each SPC chart uses its own reduction's column count, not ncols_, so its x positions follow
    // decisions rather than time.
    const auto& cols = c.values.columns();
    // The range covers the values, the finding values and every finite baseline line, so the
    // limits always fall inside the plot.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const MinMaxColumn& col : cols) {
      if (col.empty()) continue;
      lo = std::min(lo, col.min);
      hi = std::max(hi, col.max);
    }
    for (const MinMaxColumn& col : c.findings.columns()) {
      if (col.empty()) continue;
      lo = std::min(lo, col.min);
      hi = std::max(hi, col.max);
    }
    if (c.baseline) {
      for (double v : {c.baseline->ucl, c.baseline->lcl, c.baseline->center_line}) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    // With nothing finite the range collapses to 0 and is then padded.
    if (!std::isfinite(lo)) lo = hi = 0;
    // Pads 8% on each side. A flat range uses 10% of |hi| but at least 1. Examples: 0..100 becomes
    // -8..108, and 5..5 becomes 4..6.
    double pad = (hi - lo) * 0.08;
    if (pad <= 0) pad = std::max(std::fabs(hi) * 0.1, 1.0);
    lo -= pad;
    hi += pad;
    const double top = 12, h = 150;
    // Maps hi to y = 12 and lo to y = 162. With -8..108, the value 50 lands at 12 + 150 * 58 / 116
    // = 87.
    auto y = [&](double v) { return top + h * (hi - v) / (hi - lo); };
    const double n = static_cast<double>(std::max<std::size_t>(cols.size(), 1));
    const double w = kPlot / n;
    out_ += fmt::format(
        R"(<figure class="spc-chart" id="chart-{0}" data-metric="{0}" data-findings="{1}"><figcaption>{0} {2} <span class="muted">({3} window)</span> &#8212; {1} findings ({4} above, {5} below)</figcaption>)",
        esc(c.metric_id), c.finding_count, esc(c.metric_name), esc(c.window), c.above, c.below);
    svg_open("spc-plot", top + h + 36, c.metric_id + " control chart");
    for (int i = 0; i <= 4; ++i) {
      const double v = lo + (hi - lo) * i / 4.0;
      out_ += fmt::format(R"(<line class="grid" x1="{0}" y1="{1}" x2="{2}" y2="{1}"/>)", xy(kLeft),
                          xy(y(v)), xy(kLeft + kPlot));
      out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 6),
                          xy(y(v) + 4), num(v));
    }
    // The value: through each column's lowest and highest value in turn.
    std::string d;
    // Each non-empty column adds a point at its centre for its minimum, then one for its maximum
    // if different. The vertical stroke shows the column's spread. Empty columns are skipped, so
    // the line joins across them.
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].empty()) continue;
      const double x = kLeft + w * (static_cast<double>(i) + 0.5);
      d += fmt::format("{}{} {}", d.empty() ? "M" : " L", xy(x), xy(y(cols[i].min)));
      if (cols[i].max != cols[i].min) d += fmt::format(" L{} {}", xy(x), xy(y(cols[i].max)));
    }
    if (!d.empty()) {
      // A single point still shows as a short stroke.
      if (d.find('L') == std::string::npos) d += " h1";
      out_ += fmt::format(R"(<path class="value" d="{}"/>)", d);
    }
    if (c.baseline) {
      // Non-finite lines are not drawn. The LCL label sits below its line, UCL above and the
      // others centred, so the labels of close limits do not collide.
      auto hline = [&](std::string_view cls, double v, std::string_view label) {
        if (!std::isfinite(v)) return;
        out_ += fmt::format(R"(<line class="{0}" x1="{1}" y1="{2}" x2="{3}" y2="{2}"/>)", cls,
                            xy(kLeft), xy(y(v)), xy(kLeft + kPlot));
        if (label.empty()) return;
        out_ += fmt::format(R"(<text x="{}" y="{}">{} {}</text>)", xy(kLeft + kPlot + 4),
                            xy(y(v) + (label == "LCL"   ? 11
                                       : label == "UCL" ? -2
                                                        : 4)),
                            label, num(v));
      };
      const spc::SpcBaseline& b = *c.baseline;
      // Zero-width limits (as learned) share one label.
      const bool one = b.ucl == b.lcl;
      // The centre-line label is dropped when it coincides with a limit, so two labels do not
      // overprint.
      hline("center", b.center_line, b.center_line == b.ucl || b.center_line == b.lcl ? "" : "CL");
      hline("limit ucl", b.ucl, one ? "UCL=LCL" : "UCL");
      hline("limit lcl", b.lcl, one ? "" : "LCL");
    }
    const auto& fcols = c.findings.columns();
    // Findings use the value chart's column width, so finding column i lands at the x of value
    // column i. Both extremes of a column get a dot.
    for (std::size_t i = 0; i < fcols.size(); ++i) {
      if (fcols[i].empty()) continue;
      const double x = kLeft + w * (static_cast<double>(i) + 0.5);
      out_ += fmt::format(R"(<circle class="finding" cx="{}" cy="{}" r="1.8"/>)", xy(x),
                          xy(y(fcols[i].max)));
      if (fcols[i].min != fcols[i].max) {
        out_ += fmt::format(R"(<circle class="finding" cx="{}" cy="{}" r="1.8"/>)", xy(x),
                            xy(y(fcols[i].min)));
      }
    }
    const double ay = top + h + 2;
    out_ += fmt::format(R"(<line class="axis" x1="{0}" y1="{2}" x2="{1}" y2="{2}"/>)", xy(kLeft),
                        xy(kLeft + kPlot), xy(ay));
    // The axis is labelled by decision count rather than time, from the first decision to the
    // total.
    out_ += fmt::format(R"(<text x="{}" y="{}">decision 1</text>)", xy(kLeft), xy(ay + 16));
    out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">decision {}</text>)",
                        xy(kLeft + kPlot), xy(ay + 16), m_.decisions);
    out_ += "</svg>";
    // Counts findings that could not be placed on the chart, so the dots shown may be fewer than
    // the findings total.
    if (c.unplaced > 0) {
      out_ += fmt::format(
          "<p class=\"note\">{} findings follow a decision that is not in the "
          "governance chain and are not drawn.</p>",
          c.unplaced);
    }
    out_ += "</figure>\n";
  }

  // --- behavioural analysis ------------------------------------------------------------------

  void behavioral() {
    out_ += "<section id=\"behavioral\"><h2>Behavioural analysis</h2>\n";
    out_ += fmt::format("<p class=\"note\">{} analysis records.</p>", m_.analyses);
    // Returning early still closes the section.
    if (!m_.latest_analysis) {
      out_ += "<p class=\"muted\">No analysis recorded yet.</p></section>\n";
      return;
    }
    const json::Value& r = m_.latest_analysis->root();
    const json::Value* warm = r.find("warm_up");
    // A missing sequence prints as "?" through json_text.
    out_ += fmt::format(
        "<p>Latest analysis at {} (QA #{}): ", esc(r.string_member("timestamp_utc").value_or("")),
        esc(json_text(r.find("sequence"))));
    // When warm_up is true, the record reports progress instead of findings.
    if (warm != nullptr && warm->as_bool()) {
      out_ += fmt::format("warming up ({} of {} decisions needed).</p>",
                          esc(json_text(r.find("decisions_analyzed"))),
                          esc(json_text(r.find("minimum_required"))));
    } else {
      // Only the presence of findings_truncated is tested, not its value.
      out_ += fmt::format("<strong>{}</strong> findings{}.</p>",
                          esc(json_text(r.find("anomaly_count"))),
                          r.find("findings_truncated") != nullptr
                              ? fmt::format(", {} written in the record",
                                            esc(json_text(r.find("findings_included_count"))))
                              : "");
    }
    // Grouped by rule (type and subtype), in the order first met.
    std::vector<std::pair<std::string, std::vector<const json::Value*>>> groups;
    // Groups are found by linear search and keep first-met order. A missing type or subtype reads
    // "?".
    if (const json::Value* findings = r.find("findings")) {
      for (const json::Value& f : findings->items()) {
        const std::string rule = fmt::format("{} / {}", f.string_member("type").value_or("?"),
                                             f.string_member("subtype").value_or("?"));
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == rule; });
        if (it == groups.end()) {
          groups.emplace_back(rule, std::vector<const json::Value*>{});
          // Takes the new last element after emplace_back, because growing the vector invalidates
          // earlier iterators.
          it = groups.end() - 1;
        }
        // Stores pointers into the record's items. They stay valid while latest_analysis lives,
        // which covers this call.
        it->second.push_back(&f);
      }
    }
    out_ +=
        "<table class=\"behavioral-findings\"><tr><th>Rule</th><th class=\"num\">Findings</th>"
        "<th>Details</th></tr>";
    if (groups.empty()) out_ += "<tr><td colspan=\"3\" class=\"muted\">none</td></tr>";
    for (const auto& [rule, items] : groups) {
      std::string details;
      for (const json::Value* f : items) {
        details += fmt::format("<div>{} <span class=\"muted\">({} evidence records)</span></div>",
                               esc(f->string_member("detail").value_or("")),
                               esc(json_text(f->find("evidence_records_total"))));
      }
      out_ += fmt::format(
          "<tr data-rule=\"{0}\"><td><code>{0}</code></td><td class=\"num\">{1}"
          "</td><td>{2}</td></tr>",
          esc(rule), items.size(), details);
    }
    out_ += "</table><h3>Anomalies over time</h3>";
    // The part is always 0, so only the main bars are drawn. Nonpositive counts map to 0, which
    // time_bars skips.
    time_bars("anomalies-chart", "anomalies", "bar-anom", "bar-anom", [](const TimeColumn& c) {
      return std::pair<double, double>(c.anomalies > 0 ? static_cast<double>(c.anomalies) : 0.0,
                                       0.0);
    });
    out_ += "</section>\n";
  }

  // A missing value gives "?", a string gives its text without quotes, and anything else gives
  // compact JSON (3 gives "3", true gives "true"). The result is not escaped, so callers escape
  // it.
  static std::string json_text(const json::Value* v) {
    if (v == nullptr) return "?";
    if (v->is_string()) return std::string(v->as_string());
    return json::write_compact(*v);
  }

  // --- element verification ------------------------------------------------------------------

  void elements() {
    out_ += "<section id=\"elements\"><h2>Element verification</h2>\n";
    out_ += fmt::format("<p class=\"note\">{} element verification records.</p>", m_.element_runs);
    if (!m_.latest_elements) {
      out_ += "<p class=\"muted\">No element verification recorded yet.</p></section>\n";
      return;
    }
    const json::Value& r = m_.latest_elements->root();
    out_ += fmt::format("<p>Latest run at {} against <code>{}</code>:</p><div class=\"cards\">",
                        esc(r.string_member("timestamp_utc").value_or("")),
                        esc(r.string_member("spec_id").value_or("")));
    card(json_text(r.find("elements_checked")), "elements checked");
    card(json_text(r.find("elements_passed")), "passed", "ok");
    // Styled ok only when the text is exactly "0". A missing member reads "?" and is styled bad.
    card(json_text(r.find("elements_flagged")), "flagged",
         json_text(r.find("elements_flagged")) == "0" ? "ok" : "bad");
    card(json_text(r.find("elements_skipped")), "skipped");
    out_ +=
        "</div><table class=\"element-findings\"><tr><th>Element</th><th>Severity</th>"
        "<th>Condition</th><th>Detail</th></tr>";
    const json::Value* findings = r.find("findings");
    if (findings == nullptr || findings->items().empty()) {
      out_ += "<tr><td colspan=\"4\" class=\"muted\">none</td></tr>";
    } else {
      for (const json::Value& f : findings->items()) {
        const json::Value* cond = f.find("condition_id");
        out_ += fmt::format(
            "<tr><td><code>{}</code></td><td>{}</td><td><code>{}</code></td><td>{}</td></tr>",
            esc(f.string_member("element_id").value_or("")),
            esc(f.string_member("severity").value_or("")),
            cond == nullptr || cond->is_null() ? "" : esc(json_text(cond)),
            esc(f.string_member("detail").value_or("")));
      }
    }
    out_ += "</table>";
    // Drawn only for a JSON object. Keys form the header row and values the second row, both in
    // member order.
    if (const json::Value* cov = r.find("coverage"); cov != nullptr && cov->is_object()) {
      out_ += "<h3>Coverage</h3><table class=\"coverage\"><tr>";
      for (const json::Member& m : cov->members())
        out_ += "<th class=\"num\">" + esc(m.key) + "</th>";
      out_ += "</tr><tr>";
      for (const json::Member& m : cov->members()) {
        out_ += "<td class=\"num\">" + esc(json_text(&m.value)) + "</td>";
      }
      out_ += "</tr></table>";
    }
    out_ += "<h3>Elements passed over time</h3>";
    coverage_chart();
    out_ += "</section>\n";
  }

  void coverage_chart() {
    const auto& cols = m_.timeline.columns();
    double top = 0;
    // The scale is the most elements checked in any column, raised to 1 so the division below
    // never uses 0.
    for (const TimeColumn& c : cols) top = std::max(top, static_cast<double>(c.elements_checked));
    if (top <= 0) top = 1;
    const double h = 70;
    svg_open("coverage-chart", h + 40, "elements passed over time");
    row_label(10 + h / 2, "passed / checked");
    out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 8), xy(16),
                        num(top));
    std::string d;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // Columns with a negative elements_checked are left out, and the line joins across them.
      if (cols[i].elements_checked < 0) continue;
      const double x = kLeft + colw_ * (static_cast<double>(i) + 0.5);
      // Example: top 40 and 30 passed give y = 10 + 70 - 52.5 = 27.5.
      const double yv = 10 + h - h * static_cast<double>(cols[i].elements_passed) / top;
      d += fmt::format("{}{} {}", d.empty() ? "M" : " L", xy(x), xy(yv));
    }
    if (!d.empty()) {
      // A lone point gets a 2-unit stroke so it still shows.
      if (d.find('L') == std::string::npos) d += " h2";
      out_ += fmt::format(R"(<path class="coverage" d="{}"/>)", d);
    }
    time_axis(10 + h + 2);
    out_ += "</svg>\n";
  }

  const ReportModel& m_;
  std::string_view generated_at_;
  std::string out_;
  std::size_t ncols_ = 1;
  double colw_ = kPlot;
};

}  // namespace

// Builds a fresh Page for each call, matching render's one-use buffer.
std::string render_report_html(const ReportModel& model, std::string_view generated_at) {
  return Page(model, generated_at).render();
}

}  // namespace telmir::report
