// The charts drawn over time and over decisions: bars per time column, the SPC control charts
// and the elements-passed line.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "report/page.h"

namespace telmir::report::html {

// Bars per time column; `value` gives (total, part drawn in the second class).
void Page::time_bars(std::string_view cls, std::string_view label, std::string_view main_cls,
                     std::string_view part_cls, BarValue value) {
  // The tallest total sets the scale, so the largest bar reaches the full plot height h and every
  // other bar is proportional to it.
  const auto& cols = m_.timeline.columns();
  double top = 0;
  for (const TimeColumn& c : cols) top = std::max(top, value(c).first);
  const double h = 90;
  svg_open(cls, h + 40, label);
  // The scale's top value is labelled near the top edge and 0 at the baseline y = 10 + h,
  // right-aligned just left of the plot.
  out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 8), xy(16),
                      num(top));
  out_ +=
      fmt::format(R"(<text x="{}" y="{}" text-anchor="end">0</text>)", xy(kLeft - 8), xy(10 + h));
  row_label(10 + h / 2, label);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const auto [total, part] = value(cols[i]);
    // A top of zero or less means no column has a positive total; skipping here also keeps the
    // divisions below from dividing by zero.
    if (total <= 0 || top <= 0) continue;
    const double x = kLeft + colw_ * static_cast<double>(i);
    // Wider columns lose one unit as a gap between neighbours, and no bar gets narrower than 0.6:
    // colw_ 5 gives 4, colw_ 2 gives 2, colw_ 0.4 gives 0.6.
    const double w = std::max(colw_ - (colw_ > 3 ? 1 : 0), 0.6);
    // For example, with top 20 and h 90, a total of 10 gives th 45, and a part of 4 gives ph 18.
    const double th = h * total / top;
    const double ph = h * part / top;
    // The main class fills only the upper segment, from the bar's top down to where the part
    // begins, so the two rectangles stack without overlapping.
    if (th - ph > 0) {
      out_ += fmt::format(R"(<rect class="{}" x="{}" y="{}" width="{}" height="{}"/>)", main_cls,
                          xy(x), xy(10 + h - th), xy(w), xy(th - ph));
    }
    // The part sits on the baseline and is drawn at least one unit high, so a tiny nonzero part
    // stays visible.
    if (ph > 0) {
      out_ += fmt::format(R"(<rect class="{}" x="{}" y="{}" width="{}" height="{}"/>)", part_cls,
                          xy(x), xy(10 + h - ph), xy(w), xy(std::max(ph, 1.0)));
    }
  }
  time_axis(10 + h + 2);
  out_ += "</svg>\n";
}

// --- SPC ---------------------------------------------------------------------------------

void Page::spc() {
  out_ += "<section id=\"spc\"><h2>Statistical process control</h2>\n";
  out_ += fmt::format(
      "<p class=\"note\">The value of each metric after every decision of the governance chain "
      "({} decisions), recomputed with telmir's own metric code, against the limits in the "
      "baseline file. Red dashed lines: upper and lower control limits; grey: center line; red "
      "dots: recorded findings. Each pixel column shows the lowest and highest value of the "
      "decisions it covers. telmir counts the decisions it primes at start and verifies again "
      "in the same run twice, so the counting metrics it recorded can lie above this line.</p>",
      m_.decisions);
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
  // Each metric id links to the figure whose id chart() builds as chart-{id}. The latest value
  // shows as n/a when there are no decisions, and the limits show as none without a baseline.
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
  for (const SpcChart& c : m_.spc) chart(c);
  out_ += "</section>\n";
}

void Page::chart(const SpcChart& c) {
  const ChartScale s = chart_scale(c);
  out_ += fmt::format(
      R"(<figure class="spc-chart" id="chart-{0}" data-metric="{0}" data-findings="{1}"><figcaption>{0} {2} <span class="muted">({3} window)</span> &#8212; {1} findings ({4} above, {5} below)</figcaption>)",
      esc(c.metric_id), c.finding_count, esc(c.metric_name), esc(c.window), c.above, c.below);
  // The extra 36 units below the plot hold decision_axis's line and its labels at ay + 16.
  svg_open("spc-plot", s.top + s.h + 36, c.metric_id + " control chart");
  // SVG paints in document order, so the grid lies beneath the value path, the limits lie over it,
  // and the finding dots are painted last among the plot marks.
  chart_grid(s);
  value_path(c, s);
  if (c.baseline) control_lines(*c.baseline, s);
  finding_marks(c, s);
  decision_axis(s);
  out_ += "</svg>";
  if (c.unplaced > 0) {
    out_ += fmt::format(
        "<p class=\"note\">{} findings follow a decision that is not in the "
        "governance chain and are not drawn.</p>",
        c.unplaced);
  }
  out_ += "</figure>\n";
}

// The drawn range covers the values, the findings and the finite limits, with a margin; a
// flat range gets a margin of its own.
ChartScale Page::chart_scale(const SpcChart& c) const {
  // Starting from +inf and -inf lets the first value seen set both bounds. Empty columns and
  // non-finite limits are skipped so they cannot stretch the range.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const MinMaxColumn& col : c.values.columns()) {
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
  // Nothing was finite, so the range collapses to 0 and the flat-range margin below applies.
  if (!std::isfinite(lo)) lo = hi = 0;
  // With values from 10 to 30, pad is 1.6 and the scale runs from 8.4 to 31.6. A flat 50 gives pad
  // 5 (45 to 55), and a flat 0 gives pad 1 (-1 to 1).
  double pad = (hi - lo) * 0.08;
  if (pad <= 0) pad = std::max(std::fabs(hi) * 0.1, 1.0);
  ChartScale s;
  s.lo = lo - pad;
  s.hi = hi + pad;
  return s;
}

void Page::chart_grid(const ChartScale& s) {
  for (int i = 0; i <= 4; ++i) {
    // Five lines mark 0, 25, 50, 75 and 100 percent of the range. Each label is shifted 4 down so
    // its text sits roughly centred on its line.
    const double v = s.lo + (s.hi - s.lo) * i / 4.0;
    out_ += fmt::format(R"(<line class="grid" x1="{0}" y1="{1}" x2="{2}" y2="{1}"/>)", xy(kLeft),
                        xy(s.y(v)), xy(kLeft + kPlot));
    out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 6),
                        xy(s.y(v) + 4), num(v));
  }
}

// The value: through each column's lowest and highest value in turn.
void Page::value_path(const SpcChart& c, const ChartScale& s) {
  const auto& cols = c.values.columns();
  // The max with 1 keeps an empty column list from dividing by zero.
  const double w = kPlot / static_cast<double>(std::max<std::size_t>(cols.size(), 1));
  std::string d;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].empty()) continue;
    const double x = kLeft + w * (static_cast<double>(i) + 0.5);
    // Each column adds a vertical stroke from its minimum to its maximum, and the next column
    // joins from that maximum to its own minimum. Empty columns are skipped, so the line bridges
    // straight across them.
    d += fmt::format("{}{} {}", d.empty() ? "M" : " L", xy(x), xy(s.y(cols[i].min)));
    if (cols[i].max != cols[i].min) d += fmt::format(" L{} {}", xy(x), xy(s.y(cols[i].max)));
  }
  if (!d.empty()) {
    // A single point still shows as a short stroke.
    if (d.find('L') == std::string::npos) d += " h1";
    out_ += fmt::format(R"(<path class="value" d="{}"/>)", d);
  }
}

void Page::control_lines(const spc::SpcBaseline& b, const ChartScale& s) {
  auto hline = [&](std::string_view cls, double v, std::string_view label) {
    if (!std::isfinite(v)) return;
    out_ += fmt::format(R"(<line class="{0}" x1="{1}" y1="{2}" x2="{3}" y2="{2}"/>)", cls,
                        xy(kLeft), xy(s.y(v)), xy(kLeft + kPlot));
    if (label.empty()) return;
    out_ += fmt::format(R"(<text x="{}" y="{}">{} {}</text>)", xy(kLeft + kPlot + 4),
                        xy(s.y(v) + (label == "LCL"   ? 11
                                     : label == "UCL" ? -2
                                                      : 4)),
                        label, num(v));
  };
  // Zero-width limits (as learned) share one label.
  const bool one = b.ucl == b.lcl;
  // The centre label is dropped when it coincides with a limit, so two labels don't land on one
  // spot. The centre line is drawn first so the limit lines paint over it.
  hline("center", b.center_line, b.center_line == b.ucl || b.center_line == b.lcl ? "" : "CL");
  hline("limit ucl", b.ucl, one ? "UCL=LCL" : "UCL");
  hline("limit lcl", b.lcl, one ? "" : "LCL");
}

// The findings are placed with the columns of the values.
void Page::finding_marks(const SpcChart& c, const ChartScale& s) {
  // The width comes from the values' column count rather than the findings', so a finding in
  // column i lands at value_path's x for column i.
  const double n = static_cast<double>(std::max<std::size_t>(c.values.columns().size(), 1));
  const double w = kPlot / n;
  const auto& fcols = c.findings.columns();
  for (std::size_t i = 0; i < fcols.size(); ++i) {
    if (fcols[i].empty()) continue;
    const double x = kLeft + w * (static_cast<double>(i) + 0.5);
    // One dot marks the column's highest finding, and a second marks the lowest only when the two
    // differ.
    out_ += fmt::format(R"(<circle class="finding" cx="{}" cy="{}" r="1.8"/>)", xy(x),
                        xy(s.y(fcols[i].max)));
    if (fcols[i].min != fcols[i].max) {
      out_ += fmt::format(R"(<circle class="finding" cx="{}" cy="{}" r="1.8"/>)", xy(x),
                          xy(s.y(fcols[i].min)));
    }
  }
}

void Page::decision_axis(const ChartScale& s) {
  const double ay = s.top + s.h + 2;
  out_ += fmt::format(R"(<line class="axis" x1="{0}" y1="{2}" x2="{1}" y2="{2}"/>)", xy(kLeft),
                      xy(kLeft + kPlot), xy(ay));
  out_ += fmt::format(R"(<text x="{}" y="{}">decision 1</text>)", xy(kLeft), xy(ay + 16));
  // Only the two ends are labelled: decision 1 at the left edge and the total decision count at
  // the right.
  out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">decision {}</text>)",
                      xy(kLeft + kPlot), xy(ay + 16), m_.decisions);
}

void Page::coverage_chart() {
  const auto& cols = m_.timeline.columns();
  double top = 0;
  for (const TimeColumn& c : cols) top = std::max(top, static_cast<double>(c.elements_checked));
  // With no column checking any elements, top becomes 1 so the division below stays defined.
  if (top <= 0) top = 1;
  const double h = 70;
  svg_open("coverage-chart", h + 40, "elements passed over time");
  row_label(10 + h / 2, "passed / checked");
  out_ += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", xy(kLeft - 8), xy(16),
                      num(top));
  std::string d;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // A negative elements_checked marks a column with no verification, which leaves it out of the
    // path. The line then joins its neighbours directly.
    if (cols[i].elements_checked < 0) continue;
    const double x = kLeft + colw_ * (static_cast<double>(i) + 0.5);
    // Passed counts are scaled against the largest checked count of any column, not the column's
    // own. With top 200 and 150 passed, yv is 10 + 70 - 52.5 = 27.5.
    const double yv = 10 + h - h * static_cast<double>(cols[i].elements_passed) / top;
    d += fmt::format("{}{} {}", d.empty() ? "M" : " L", xy(x), xy(yv));
  }
  if (!d.empty()) {
    // A lone point has no L command, so a two-unit horizontal stroke is added to keep it visible.
    if (d.find('L') == std::string::npos) d += " h2";
    out_ += fmt::format(R"(<path class="coverage" d="{}"/>)", d);
  }
  time_axis(10 + h + 2);
  out_ += "</svg>\n";
}

}  // namespace telmir::report::html
