// The report sections drawn from records: decision verification, behavioural analysis and
// element verification.

#include <fmt/format.h>

#include <algorithm>

#include "report/page.h"

namespace telmir::report::html {

// --- decision verification ----------------------------------------------------------------

void Page::decisions() {
  // The section is appended to out_ in a fixed order: summary cards, the audited chart, the
  // optional skipped chart, the count tables, then the latest failures.
  out_ += "<section id=\"decisions\"><h2>Decision verification</h2>\n<div class=\"cards\">";
  card(fmt::format("{}", m_.verified), "decisions audited");
  // The card is marked "ok" only when all_clear equals verified, which includes the case where
  // nothing was audited (both zero).
  card(percent(m_.all_clear, m_.verified), "all clear", m_.all_clear == m_.verified ? "ok" : "bad");
  // Decisions with failures are derived rather than stored: for example, 120 verified and 117 all
  // clear gives 3.
  card(fmt::format("{}", m_.verified - m_.all_clear), "with failures");
  card(fmt::format("{}", m_.skipped), "skipped");
  card(fmt::format("{}", m_.backlog_warnings), "backlog warnings");
  out_ += "</div>";
  // Per column, the lambda returns the whole bar and the part of it that failed, matching the note
  // below. A column with 10 verified and 8 all clear yields (10, 2).
  time_bars("decisions-chart", "audited", "bar-ok", "bar-bad", [](const TimeColumn& c) {
    return std::pair<double, double>(static_cast<double>(c.verified),
                                     static_cast<double>(c.verified - c.all_clear));
  });
  out_ +=
      "<p class=\"note\">Green: decisions verified all clear; red: decisions with a failed "
      "check.</p>";
  // The skipped chart is drawn only when the whole model has at least one skip or backlog warning.
  // Otherwise an empty chart would be emitted.
  if (m_.skipped + m_.backlog_warnings > 0) {
    time_bars("skipped-chart", "skipped / backlog", "bar-skip", "bar-backlog",
              [](const TimeColumn& c) {
                // Skipped plus backlog is the whole bar and backlog is its second part. For
                // example, 3 skipped and 2 backlog gives (5, 2).
                return std::pair<double, double>(static_cast<double>(c.skipped + c.backlog),
                                                 static_cast<double>(c.backlog));
              });
    out_ += "<p class=\"note\">Amber: decisions skipped; violet: backlog warnings.</p>";
  }
  // The lambda appends to out_ through its reference capture. Rows come out in the map's sorted
  // key order, and an empty map yields a single "none" row.
  auto count_table = [&](std::string_view cls, std::string_view head,
                         const std::map<std::string, std::uint64_t>& counts) {
    out_ += fmt::format("<table class=\"{}\"><tr><th>{}</th><th class=\"num\">Failures</th></tr>",
                        cls, head);
    if (counts.empty()) out_ += "<tr><td colspan=\"2\" class=\"muted\">none</td></tr>";
    for (const auto& [k, n] : counts) {
      out_ += fmt::format("<tr><td><code>{}</code></td><td class=\"num\">{}</td></tr>", esc(k), n);
    }
    out_ += "</table>";
  };
  out_ += "<h3>Failures by check</h3>";
  count_table("failures-by-check", "Check", m_.failures_by_check);
  out_ += "<h3>Failures by condition</h3>";
  count_table("failures-by-condition", "Condition", m_.failures_by_condition);
  // The check and condition tables are always written; the skip-reason table only appears when
  // some reason was counted.
  if (!m_.skip_reasons.empty()) {
    out_ += "<h3>Skipped decisions by reason</h3>";
    count_table("skip-reasons", "Reason", m_.skip_reasons);
  }
  out_ +=
      "<h3>Latest failures</h3><table class=\"latest-failures\"><tr><th>Time</th>"
      "<th>Governance record</th><th>Tool</th><th>Failed checks</th></tr>";
  if (m_.latest_failures.empty()) out_ += "<tr><td colspan=\"4\" class=\"muted\">none</td></tr>";
  // latest_failures is held oldest first, so walking it backwards puts the newest failure at the
  // top of the table.
  for (auto it = m_.latest_failures.rbegin(); it != m_.latest_failures.rend(); ++it) {
    std::string failures;
    // Each "check: detail" string gets its own escaped div inside the cell, so a decision with
    // several failed checks stays in one row.
    for (const std::string& f : it->failures) failures += "<div>" + esc(f) + "</div>";
    out_ += fmt::format(
        "<tr><td>{}<div class=\"muted\">QA #{}</div></td><td class=\"mono\">{}</td>"
        "<td>{} <span class=\"muted\">{}</span></td><td class=\"wrap\">{}</td></tr>",
        esc(it->timestamp), it->sequence, esc(it->governance_record_hash), esc(it->tool_name),
        esc(it->decision_type), failures);
  }
  out_ += "</table></section>\n";
}

// --- behavioural analysis ------------------------------------------------------------------

void Page::behavioral() {
  out_ += "<section id=\"behavioral\"><h2>Behavioural analysis</h2>\n";
  out_ += fmt::format("<p class=\"note\">{} analysis records.</p>", m_.analyses);
  // With no analysis record kept, the section ends after the record count.
  if (!m_.latest_analysis) {
    out_ += "<p class=\"muted\">No analysis recorded yet.</p></section>\n";
    return;
  }
  const json::Value& r = m_.latest_analysis->root();
  const json::Value* warm = r.find("warm_up");
  out_ += fmt::format(
      "<p>Latest analysis at {} (QA #{}): ", esc(r.string_member("timestamp_utc").value_or("")),
      esc(json_text(r.find("sequence"))));
  // The warm-up branch is taken only when warm_up is present and true. A missing or false member
  // falls through to the findings count.
  if (warm != nullptr && warm->as_bool()) {
    out_ += fmt::format("warming up ({} of {} decisions needed).</p>",
                        esc(json_text(r.find("decisions_analyzed"))),
                        esc(json_text(r.find("minimum_required"))));
  } else {
    // The mere presence of findings_truncated, not its value, adds the count of findings written
    // in the record.
    out_ +=
        fmt::format("<strong>{}</strong> findings{}.</p>", esc(json_text(r.find("anomaly_count"))),
                    r.find("findings_truncated") != nullptr
                        ? fmt::format(", {} written in the record",
                                      esc(json_text(r.find("findings_included_count"))))
                        : "");
  }
  // Grouped by rule (type and subtype), in the order first met.
  std::vector<std::pair<std::string, std::vector<const json::Value*>>> groups;
  // Findings are grouped under "type / subtype", with "?" for a missing part. The linear search
  // keeps groups in the order first met.
  if (const json::Value* findings = r.find("findings")) {
    for (const json::Value& f : findings->items()) {
      const std::string rule = fmt::format("{} / {}", f.string_member("type").value_or("?"),
                                           f.string_member("subtype").value_or("?"));
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == rule; });
      if (it == groups.end()) {
        groups.emplace_back(rule, std::vector<const json::Value*>{});
        // The iterator is re-taken after emplace_back because a vector that grows may invalidate
        // earlier iterators.
        it = groups.end() - 1;
      }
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
    // Argument {0} is used twice, once as the data-rule attribute and once as the visible rule,
    // and both are escaped.
    out_ += fmt::format(
        "<tr data-rule=\"{0}\"><td><code>{0}</code></td><td class=\"num\">{1}"
        "</td><td>{2}</td></tr>",
        esc(rule), items.size(), details);
  }
  out_ += "</table><h3>Anomalies over time</h3>";
  // A column's anomalies stays -1 when it held no analysis, so values of zero or below draw
  // nothing. The second value is always 0, so the chart has one colour.
  time_bars("anomalies-chart", "anomalies", "bar-anom", "bar-anom", [](const TimeColumn& c) {
    return std::pair<double, double>(c.anomalies > 0 ? static_cast<double>(c.anomalies) : 0.0, 0.0);
  });
  out_ += "</section>\n";
}

// json_text returns "?" for a missing member and a string's text without quotes. Any other value
// becomes its compact JSON text. Callers escape the result.
std::string Page::json_text(const json::Value* v) {
  if (v == nullptr) return "?";
  if (v->is_string()) return std::string(v->as_string());
  return json::write_compact(*v);
}

// --- element verification ------------------------------------------------------------------

void Page::elements() {
  out_ += "<section id=\"elements\"><h2>Element verification</h2>\n";
  out_ += fmt::format("<p class=\"note\">{} element verification records.</p>", m_.element_runs);
  // With no element verification record kept, the section ends after the run count.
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
  // The flagged card is "ok" only when the text is exactly "0". A missing member gives "?" and so
  // is marked "bad".
  card(json_text(r.find("elements_flagged")), "flagged",
       json_text(r.find("elements_flagged")) == "0" ? "ok" : "bad");
  card(json_text(r.find("elements_skipped")), "skipped");
  out_ +=
      "</div><table class=\"element-findings\"><tr><th>Element</th><th>Severity</th>"
      "<th>Condition</th><th>Detail</th></tr>";
  const json::Value* findings = r.find("findings");
  // A missing findings member and an empty list both yield the single "none" row.
  if (findings == nullptr || findings->items().empty()) {
    out_ += "<tr><td colspan=\"4\" class=\"muted\">none</td></tr>";
  } else {
    for (const json::Value& f : findings->items()) {
      // A condition_id that is absent or JSON null leaves the condition cell empty; any other
      // value is shown through json_text.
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
  // Coverage is drawn only when it is an object. The two passes over its members give a header row
  // and a value row in the same order, one column per key.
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
  // The chart of elements passed per column follows its heading within the same section.
  coverage_chart();
  out_ += "</section>\n";
}

}  // namespace telmir::report::html
