// The health timeline: the overall state band, one row per condition, one strip per check,
// and the table of conditions.

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "report/page.h"

namespace telmir::report::html {

namespace {

// Height of one row in SVG units. Each helper advances y by it, and the painted bars use kRow - 3
// so neighbouring rows keep a three-unit gap.
constexpr double kRow = 16;

}  // namespace

// Draws the overall band, one row per condition, a six-unit gap, the check strips, the time axis,
// the legend and the table. The height is fixed from the row count first: 2 conditions and 3
// checks give 6 rows and 20 + 96 + 24 + 30 = 170, while the rows end at y = 122 and the axis
// labels sit near 142.
void Page::health() {
  out_ += "<section id=\"health\"><h2>Health timeline</h2>\n";
  out_ += fmt::format(
      "<p class=\"note\">{} snapshots, {} unhealthy. Each band shows the state recorded by the "
      "latest snapshot; a state holds until the next snapshot.</p>",
      m_.snapshots, m_.unhealthy_snapshots);
  // Sorts a permutation of indexes rather than the names, because each column's checks bytes are
  // stored by the original index that check_strip(k) reads.
  std::vector<std::size_t> check_order(m_.check_names.size());
  std::iota(check_order.begin(), check_order.end(), 0);
  std::sort(check_order.begin(), check_order.end(),
            [&](std::size_t a, std::size_t b) { return m_.check_names[a] < m_.check_names[b]; });
  const double rows =
      1 + static_cast<double>(m_.conditions.size()) + static_cast<double>(check_order.size());
  const double height = 20 + rows * kRow + 24 + 30;
  svg_open("health-timeline", height, "health over time");
  double y = overall_band(14);
  for (std::size_t k = 0; k < m_.conditions.size(); ++k) y = condition_row(k, y);
  if (!m_.conditions.empty()) y += 6;
  for (std::size_t k : check_order) y = check_strip(k, y);
  time_axis(y + 4);
  out_ += "</svg>\n";
  out_ +=
      "<p class=\"note\">Checks: <span class=\"badge ok\">pass</span> "
      "<span class=\"badge bad\">fail</span> <span class=\"badge warn\">warning</span> "
      "grey: not applicable. Dark marks on a condition row: a condition record was "
      "written.</p>";
  conditions_table();
  out_ += "</section>\n";
}

// The overall state band: a column with snapshots is unhealthy if any of them was; a column
// without one keeps the state of the latest snapshot before it. Returns the next row's top.
double Page::overall_band(double y) {
  const auto& cols = m_.timeline.columns();
  out_ += "<g class=\"health-band\">";
  row_label(y + 11, "overall");
  {
    RunPainter p(out_, kLeft, colw_, y, kRow - 3);
    // state is what the latest snapshot so far left behind; here is what this column shows. A
    // column holding an unhealthy snapshot and then a healthy one is painted unhealthy, and the
    // snapshotless columns after it are painted healthy. Columns before the first snapshot stay
    // unknown.
    int state = 0;  // 0 unknown, 1 healthy, 2 unhealthy
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const TimeColumn& c = cols[i];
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
  return y + kRow + 6;
}

// One condition's row: active where a snapshot says so, carried across columns without a
// snapshot, with a dark mark where a condition record was written.
double Page::condition_row(std::size_t k, double y) {
  const auto& cols = m_.timeline.columns();
  const ConditionRow& cr = m_.conditions[k];
  out_ += fmt::format(R"(<g class="condition-row" data-code="{}" data-active="{}">)", esc(cr.code),
                      cr.active_now ? "yes" : "no");
  row_label(y + 11, cr.code);
  out_ += fmt::format(R"(<rect class="cond-track" x="{}" y="{}" width="{}" height="{}"/>)",
                      xy(kLeft), xy(y), xy(kPlot), xy(kRow - 3));
  RunPainter p(out_, kLeft, colw_, y, kRow - 3);
  // carry holds whether the condition was active at the end of the last column that had a
  // snapshot.
  bool carry = false;
  std::string raised;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // A column's vector stops at the highest condition index it touched, so a missing entry reads
    // as no bits.
    const std::uint8_t bits = k < cols[i].conditions.size() ? cols[i].conditions[k] : 0;
    bool active = carry;
    if (cols[i].has_snapshot()) {
      active = (bits & TimeColumn::kActive) != 0;
      carry = (bits & TimeColumn::kActiveLast) != 0;
    }
    p.paint(i, active ? "cond-active" : "none");
    // Raised marks are collected apart and appended after flush so they are drawn over the active
    // runs. Their width is at least 2 so they stay visible when columns are narrow, and they reach
    // one unit above and below the track.
    if (bits & TimeColumn::kRaised) {
      raised += fmt::format(R"(<rect class="cond-raised" x="{}" y="{}" width="{}" height="{}"/>)",
                            xy(kLeft + colw_ * static_cast<double>(i)), xy(y - 1),
                            xy(std::max(colw_, 2.0)), xy(kRow - 1));
    }
  }
  p.flush();
  out_ += raised;
  out_ += fmt::format(R"(<text x="{}" y="{}">{}</text>)", xy(kLeft + kPlot + 6), xy(y + 11),
                      cr.active_now ? "active" : "cleared");
  out_ += "</g>";
  return y + kRow;
}

// One check's strip: the rank recorded in a column, else the rank the latest snapshot left.
double Page::check_strip(std::size_t k, double y) {
  const auto& cols = m_.timeline.columns();
  out_ += fmt::format(R"(<g class="check-strip" data-check="{}">)", esc(m_.check_names[k]));
  row_label(y + 11, m_.check_names[k]);
  RunPainter p(out_, kLeft, colw_, y, kRow - 3);
  // Each byte keeps the column's worst rank in the low four bits and the rank from its last
  // snapshot in the high four, and a zero byte is treated as nothing recorded. A byte of 0x24
  // paints rank-4 and leaves rank-2 for the following empty columns.
  int carry = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::uint8_t bits = k < cols[i].checks.size() ? cols[i].checks[k] : 0;
    int rank = carry;
    if (bits != 0) {
      rank = bits & 0x0f;
      carry = bits >> 4;
    }
    p.paint(i, fmt::format("rank-{}", rank));
  }
  p.flush();
  out_ += "</g>";
  return y + kRow;
}

void Page::conditions_table() {
  out_ +=
      "<h3>Conditions</h3><table class=\"conditions\"><tr><th>Code</th><th>First raised</th>"
      "<th>Last seen</th><th class=\"num\">Condition records</th><th class=\"num\">In "
      "snapshots</th><th>Now</th></tr>";
  if (m_.conditions.empty()) out_ += "<tr><td colspan=\"6\" class=\"muted\">none raised</td></tr>";
  for (const ConditionRow& cr : m_.conditions) {
    out_ += fmt::format(
        "<tr data-code=\"{0}\"><td><code>{0}</code></td><td>{1}</td><td>{2}</td>"
        "<td class=\"num\">{3}</td><td class=\"num\">{4}</td><td>{5}</td></tr>",
        esc(cr.code), esc(cr.first_seen), esc(cr.last_seen), cr.detected, cr.snapshots,
        cr.active_now ? "<span class=\"badge bad\">active</span>"
                      : "<span class=\"badge ok\">cleared</span>");
  }
  out_ += "</table>";
}

}  // namespace telmir::report::html
