/*
 * Builds the report model in a fixed order: SPC charts with their baselines, then every governance
 * chain, then the QA chain. The governance pass stores each decision's SPC metric values by
 * decision number and indexes decisions by a prefix of their record hash. finish_governance sorts
 * that index and sets the findings layout. The QA pass places each record in a timeline column by
 * its time and updates counters, snapshot states, conditions, checks and failures. It puts each
 * SPC finding at the decision whose verification came last before it. TimeColumn::merge folds a
 * later column into an earlier one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "governance/records/records.h"
#include "json/number.h"
#include "platform/fs.h"
#include "platform/rfc3339.h"
#include "report/chain_stream.h"
#include "report/report.h"

namespace telmir::report {

// Each checks byte holds the worst rank in its low four bits and the last snapshot's rank in the
// high four. Folding 0x11 into 0x44 gives worst max(4, 1) = 4 and last 0x10 from the later column,
// so 0x14.
void TimeColumn::merge(const TimeColumn& later) {
  if (later.has_snapshot()) last_unhealthy = later.last_unhealthy;
  healthy += later.healthy;
  unhealthy += later.unhealthy;
  if (checks.size() < later.checks.size()) checks.resize(later.checks.size(), 0);
  for (std::size_t i = 0; i < later.checks.size(); ++i) {
    const std::uint8_t worst = std::max(checks[i] & 0x0f, later.checks[i] & 0x0f);
    const std::uint8_t last =
        (later.checks[i] & 0xf0) != 0 ? (later.checks[i] & 0xf0) : (checks[i] & 0xf0);
    checks[i] = static_cast<std::uint8_t>(worst | last);
  }
  if (conditions.size() < later.conditions.size()) conditions.resize(later.conditions.size(), 0);
  // kActive and kRaised accumulate over both columns. kActiveLast comes from the later column only
  // if it had a snapshot, since a column without one carries the earlier state.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const std::uint8_t l = i < later.conditions.size() ? later.conditions[i] : 0;
    std::uint8_t c = static_cast<std::uint8_t>((conditions[i] | l) & (kActive | kRaised));
    const bool last_active =
        later.has_snapshot() ? (l & kActiveLast) != 0 : (conditions[i] & kActiveLast) != 0;
    if (last_active) c |= kActiveLast;
    conditions[i] = c;
  }
  verified += later.verified;
  all_clear += later.all_clear;
  skipped += later.skipped;
  backlog += later.backlog;
  anomalies = std::max(anomalies, later.anomalies);
  if (later.elements_checked >= 0) {
    elements_passed = later.elements_passed;
    elements_checked = later.elements_checked;
  }
}

namespace {

// The first 16 hexadecimal digits of a digest string, as a number (enough to tell the decisions
// of one chain apart).
std::optional<std::uint64_t> hash_key(std::string_view digest) {
  // Accepts only "sha256:" followed by at least 16 lowercase hex digits; uppercase digits or a
  // shorter string give nullopt. Sixteen digits are 64 bits, so v cannot overflow, and
  // "sha256:00000000000000ff..." gives 255.
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.size() < kPrefix.size() + 16 || digest.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : digest.substr(kPrefix.size(), 16)) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<std::int64_t> epoch_millis(std::string_view text) {
  auto t = platform::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->epoch_seconds * 1000 + static_cast<std::int64_t>(t->nanoseconds / 1000000);
}

std::uint64_t u64_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // Missing, non-numeric, unparseable, non-finite and negative values all read as 0. Fractions are
  // truncated, so 3.7 gives 3.
  if (m == nullptr || !m->is_number()) return 0;
  auto d = json::parse_double(m->number_text());
  if (!d || !std::isfinite(*d) || *d < 0) return 0;
  return static_cast<std::uint64_t>(*d);
}

std::optional<double> double_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  auto d = json::parse_double(m->number_text());
  if (!d) return std::nullopt;
  return *d;
}

CheckRank rank_of(const json::Value& check) {
  // A check is either a bare status string or an object with a status member; a missing status
  // becomes empty and falls to kWarning.
  std::string_view status;
  if (check.is_string()) {
    status = check.as_string();
  } else {
    status = check.string_member("status").value_or("");
  }
  if (status == "pass") return CheckRank::kPass;
  if (status == "notapplicable") return CheckRank::kNotApplicable;
  if (status == "fail") return CheckRank::kFail;
  return CheckRank::kWarning;  // "warning", "serialization_error", anything unexpected
}

// Null pointers and JSON null give an empty string, and strings give their raw text. Anything else
// gives its compact JSON, so a numeric condition id 7 becomes "7".
std::string text_of(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_null()) return {};
  return json::write_compact(*v);
}

// Holds the state shared by both passes. Every governance line must be fed and finish_governance
// called before any QA line, because spc_finding searches the sorted decision index.
class Builder {
 public:
  Builder(ReportModel& model) : m_(model) {}

  // Governance chain: the SPC metric values after each decision and where each decision is.
  void governance(const ChainLine& line) {
    if (!line.record) return;
    const json::Value& r = line.record->root();
    if (!governance::is_decision_record(r)) return;
    counters_.add(r);
    const spc::SpcMetrics metrics = counters_.metrics();
    // The current decision count is the x position, so the values after decision n land at n.
    // Non-finite values are not plotted, but last_value still takes them.
    const auto index = static_cast<std::int64_t>(m_.decisions);
    for (std::size_t i = 0; i < spc::kMetricCount; ++i) {
      const double v = metrics[i].value;
      if (std::isfinite(v)) m_.spc[i].values.at(index)->add(v);
      m_.spc[i].last_value = v;
    }
    // A decision without a parseable hash is counted but not indexed, so findings after its
    // verification end up unplaced.
    if (auto key = hash_key(r.string_member("record_hash").value_or(""))) {
      decision_index_.emplace_back(*key, static_cast<std::uint32_t>(m_.decisions));
    }
    ++m_.decisions;
  }

  void finish_governance() {
    // Pairs sort by key then decision number, so lower_bound with {key, 0} finds the first
    // decision carrying a key.
    std::sort(decision_index_.begin(), decision_index_.end());
    for (SpcChart& c : m_.spc) {
      const auto& v = c.values;
      // The findings reduction is built with the values' origin, width and column count (at least
      // one), so both charts share one layout.
      c.findings = ColumnReduction<MinMaxColumn>::with_layout(
          v.started() ? v.origin() : 0, v.width(), std::max<std::size_t>(v.columns().size(), 1));
    }
  }

  void qa(const ChainLine& line) {
    ++m_.qa_records;
    if (!line.record) {
      ++m_.qa_unreadable_lines;
      return;
    }
    const json::Value& r = line.record->root();
    const std::string_view type = r.string_member("event_type").value_or("(no event type)");
    ++type_count(type);
    const std::string_view ts = r.string_member("timestamp_utc").value_or("");
    // first_timestamp is the first non-empty time and last_timestamp the latest non-empty one.
    // Head hash and sequence are overwritten by each record, so they end at the chain's last
    // record.
    if (m_.first_timestamp.empty() && !ts.empty()) m_.first_timestamp = std::string(ts);
    if (!ts.empty()) m_.last_timestamp = std::string(ts);
    if (auto key = r.string_member("signing_key_id")) {
      if (std::find(m_.key_ids.begin(), m_.key_ids.end(), *key) == m_.key_ids.end()) {
        m_.key_ids.emplace_back(*key);
      }
    }
    m_.head_hash = std::string(r.string_member("record_hash").value_or(""));
    m_.head_sequence = u64_member(r, "sequence");

    // Records without a readable time stay at the time of the record before them.
    if (auto ms = epoch_millis(ts)) last_ms_ = std::max(last_ms_.value_or(*ms), *ms);
    if (!last_ms_) last_ms_ = 0;
    TimeColumn& col = *m_.timeline.at(*last_ms_);

    if (type == "qa_environmental_snapshot") {
      snapshot(r, ts, col);
    } else if (type == "qa_decision_verification") {
      decision(r, ts, col);
    } else if (type == "qa_condition_detected") {
      const std::string code(r.string_member("condition_id").value_or("(none)"));
      ConditionRow& row = condition(code, ts);
      ++row.detected;
      mark_condition(col, code, TimeColumn::kRaised);
    } else if (type == "qa_spc_finding") {
      spc_finding(r);
    } else if (type == "qa_decision_verification_skipped") {
      ++m_.skipped;
      ++col.skipped;
      ++m_.skip_reasons[std::string(r.string_member("reason").value_or("(none)"))];
    } else if (type == "qa_verification_backlog_warning") {
      ++m_.backlog_warnings;
      ++col.backlog;
    } else if (type == "qa_behavioral_analysis") {
      ++m_.analyses;
      m_.latest_analysis = line.record;
      // A column keeps the largest anomaly count of its analyses, while the element counts below
      // are replaced by the latest run in the column.
      col.anomalies = std::max<std::int64_t>(
          col.anomalies, static_cast<std::int64_t>(u64_member(r, "anomaly_count")));
    } else if (type == "qa_element_verification") {
      ++m_.element_runs;
      m_.latest_elements = line.record;
      col.elements_passed = static_cast<std::int64_t>(u64_member(r, "elements_passed"));
      col.elements_checked = static_cast<std::int64_t>(u64_member(r, "elements_checked"));
    }
  }

 private:
  std::uint64_t& type_count(std::string_view type) {
    auto it = m_.type_counts.find(std::string(type));
    if (it == m_.type_counts.end()) it = m_.type_counts.emplace(std::string(type), 0).first;
    return it->second;
  }

  // Check names get indexes in order of first appearance. The index is the slot in each column's
  // checks vector, so it must not change.
  std::size_t check_index(std::string_view name) {
    for (std::size_t i = 0; i < m_.check_names.size(); ++i) {
      if (m_.check_names[i] == name) return i;
    }
    m_.check_names.emplace_back(name);
    return m_.check_names.size() - 1;
  }

  std::size_t condition_index(const std::string& code) {
    for (std::size_t i = 0; i < m_.conditions.size(); ++i) {
      if (m_.conditions[i].code == code) return i;
    }
    m_.conditions.push_back(ConditionRow{code, {}, {}, 0, 0, false});
    return m_.conditions.size() - 1;
  }

  ConditionRow& condition(const std::string& code, std::string_view ts) {
    ConditionRow& row = m_.conditions[condition_index(code)];
    if (row.first_seen.empty()) row.first_seen = std::string(ts);
    row.last_seen = std::string(ts);
    return row;
  }

  void mark_condition(TimeColumn& col, const std::string& code, std::uint8_t bits) {
    const std::size_t i = condition_index(code);
    if (col.conditions.size() <= i) col.conditions.resize(i + 1, 0);
    col.conditions[i] |= bits;
  }

  void snapshot(const json::Value& r, std::string_view ts, TimeColumn& col) {
    ++m_.snapshots;
    if (u64_member(r, "sequence") == 1) {
      m_.binary_sha256 = std::string(r.string_member("binary_sha256").value_or(""));
      m_.toolchain_version = std::string(r.string_member("toolchain_version").value_or(""));
    }
    const std::string overall(r.string_member("overall").value_or(""));
    const bool unhealthy = overall != "healthy";
    if (unhealthy) ++m_.unhealthy_snapshots;
    ++(unhealthy ? col.unhealthy : col.healthy);
    col.last_unhealthy = unhealthy;
    m_.last_overall = overall;

    if (const json::Value* checks = r.find("checks")) {
      for (const json::Member& c : checks->members()) {
        const std::size_t i = check_index(c.key);
        if (col.checks.size() <= i) col.checks.resize(i + 1, 0);
        const auto rank = static_cast<std::uint8_t>(rank_of(c.value));
        const std::uint8_t worst = std::max<std::uint8_t>(col.checks[i] & 0x0f, rank);
        // The low nibble keeps the worst rank seen in this column, and the high nibble is replaced
        // by this snapshot's rank. A check this snapshot omits keeps the rank an earlier snapshot
        // in the column left.
        col.checks[i] = static_cast<std::uint8_t>(worst | rank << 4);
      }
    }
    // The column's last snapshot decides what is active at its end.
    for (std::uint8_t& c : col.conditions) c &= static_cast<std::uint8_t>(~TimeColumn::kActiveLast);
    // The list is replaced by each snapshot, so it ends holding the final snapshot's conditions,
    // which build_report_model turns into active_now.
    m_.last_active_conditions.clear();
    if (const json::Value* active = r.find("active_conditions")) {
      for (const json::Value& a : active->items()) {
        const std::string code = a.is_string() ? std::string(a.as_string()) : text_of(&a);
        ConditionRow& row = condition(code, ts);
        ++row.snapshots;
        mark_condition(col, code, TimeColumn::kActive | TimeColumn::kActiveLast);
        m_.last_active_conditions.push_back(code);
      }
    }
  }

  void decision(const json::Value& r, std::string_view ts, TimeColumn& col) {
    ++m_.verified;
    ++col.verified;
    // The hash is stored before the all-clear check so that findings after a clear verification
    // still find their decision.
    last_decision_hash_ = std::string(r.string_member("governance_record_hash").value_or(""));
    const json::Value* clear = r.find("all_clear");
    if (clear != nullptr && clear->as_bool()) {
      ++m_.all_clear;
      ++col.all_clear;
      return;
    }
    FailureEntry e;
    e.timestamp = std::string(ts);
    e.sequence = u64_member(r, "sequence");
    e.governance_record_hash = last_decision_hash_;
    e.tool_name = std::string(r.string_member("tool_name").value_or(""));
    e.decision_type = std::string(r.string_member("decision_type").value_or(""));
    if (const json::Value* findings = r.find("findings")) {
      for (const json::Value& f : findings->items()) {
        const std::string check = text_of(f.find("check"));
        ++m_.failures_by_check[check.empty() ? "(unnamed)" : check];
        const std::string cond = text_of(f.find("condition_id"));
        ++m_.failures_by_condition[cond.empty() ? "(no condition)" : cond];
        e.failures.push_back(fmt::format("{}: {}", check, text_of(f.find("detail"))));
      }
    }
    if (m_.latest_failures.size() == kLatestFailures) {
      m_.latest_failures.erase(m_.latest_failures.begin());
    }
    m_.latest_failures.push_back(std::move(e));
  }

  void spc_finding(const json::Value& r) {
    const auto index = spc::spc_metric_ids();
    const std::string_view id = r.string_member("metric_id").value_or("");
    std::size_t m = spc::kMetricCount;
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (index[i] == id) m = i;
    }
    if (m == spc::kMetricCount) {
      ++m_.spc_findings_unknown_metric;
      return;
    }
    SpcChart& chart = m_.spc[m];
    ++chart.finding_count;
    const std::string_view status = r.string_member("status").value_or("");
    if (status == "above_ucl") ++chart.above;
    if (status == "below_lcl") ++chart.below;
    // A finding follows the verification of the decision it was computed after.
    const auto value = double_member(r, "current_value");
    // The finding is tied to the decision whose verification came last before it, found by looking
    // that hash's key up in the sorted index. It counts as unplaced when no decision matches, the
    // chart has no column there, or its value is missing or not finite.
    const auto key = hash_key(last_decision_hash_);
    std::optional<std::uint32_t> at;
    if (key) {
      auto it = std::lower_bound(decision_index_.begin(), decision_index_.end(),
                                 std::pair<std::uint64_t, std::uint32_t>{*key, 0});
      if (it != decision_index_.end() && it->first == *key) at = it->second;
    }
    MinMaxColumn* col = at ? chart.findings.at(*at) : nullptr;
    if (col == nullptr || !value || !std::isfinite(*value)) {
      ++chart.unplaced;
      return;
    }
    col->add(*value);
  }

  ReportModel& m_;
  spc::SpcCounters counters_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> decision_index_;
  std::string last_decision_hash_;
  std::optional<std::int64_t> last_ms_;
};

}  // namespace

Result<ReportModel> build_report_model(const ReportSources& sources, const Progress& progress) {
  ReportModel model;
  model.sources = sources;
  // Charts are pushed in spc_metric_ids order, which is what lets m_.spc[i] pair with metrics[i]
  // and with the metric index in spc_finding.
  for (std::string_view id : spc::spc_metric_ids()) {
    SpcChart c;
    c.metric_id = std::string(id);
    const spc::SpcMetricInfo info = spc::spc_metric_info(id);
    c.metric_name = std::string(info.metric_name);
    c.window = std::string(info.window);
    model.spc.push_back(std::move(c));
  }

  // A missing baseline file is not an error; an unreadable or unparseable one is recorded in
  // baseline_error and the build continues. Metrics absent from the file keep a default baseline.
  if (platform::file_status(sources.spc_baseline_path)) {
    model.baseline_file_present = true;
    auto text = platform::read_file(sources.spc_baseline_path);
    auto parsed =
        text ? spc::parse_baselines(*text) : Result<spc::SpcBaselines>(fail(text.error()));
    if (parsed) {
      for (SpcChart& c : model.spc) {
        if (auto it = parsed->find(c.metric_id); it != parsed->end()) c.baseline = it->second;
      }
    } else {
      model.baseline_error = parsed.error();
    }
  }

  Builder builder(model);
  // Without a progress callback the stream gets an empty ByteProgress; otherwise each stage
  // forwards byte counts under its own label.
  auto report_bytes = [&](std::string_view stage) -> ByteProgress {
    if (!progress) return {};
    return [&progress, stage](std::uint64_t done, std::uint64_t total) {
      progress(stage, done, total);
    };
  };
  for (const std::string& path : sources.governance_chains) {
    // Missing governance chains are skipped, but any stream error aborts the whole build. The QA
    // chain has no such existence check.
    if (!platform::file_status(path)) continue;
    auto g = stream_chain(
        path, "governance chain", [&](const ChainLine& line) { builder.governance(line); },
        report_bytes("read governance chain"));
    if (!g) return fail(g.error());
    model.governance_records += g->records;
    model.governance_unreadable_lines += g->unreadable_lines;
  }
  builder.finish_governance();

  auto q = stream_chain(
      sources.qa_chain_path, "QA chain", [&](const ChainLine& line) { builder.qa(line); },
      report_bytes("read QA chain"));
  if (!q) return fail(q.error());
  model.qa_bytes = q->bytes;
  for (ConditionRow& row : model.conditions) {
    row.active_now =
        std::find(model.last_active_conditions.begin(), model.last_active_conditions.end(),
                  row.code) != model.last_active_conditions.end();
  }
  return model;
}

}  // namespace telmir::report
