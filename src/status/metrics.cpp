/*
 * Turns the QA chain into counter and gauge families in the text exposition format, reading only
 * the bytes appended since the previous run. MetricsState carries the chain's device, inode and
 * read offset, the offset and record_hash of the last hashed record, and every series value as a
 * string; serialize_state and parse_state carry it through a line-based state file. advance starts
 * from an empty state when the chain was replaced, shortened or rewritten under its last record,
 * then folds each new line into the families through take_record. run_metrics loads, advances,
 * renders and emits, and saves the state only after the emit succeeds.
 */
#include "status/metrics.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "status/qa_records.h"

namespace telmir::status {
namespace {

// First line of the state file; parse_state rejects any other text, which leads to a full reread.
constexpr std::string_view kStateHeader = "telmir-metrics-state 1";

struct FamilyInfo {
  std::string_view name;
  bool counter;
  std::string_view help;
};

// Every family the metrics may hold, with its help text.
constexpr FamilyInfo kFamilies[] = {
    {"telmir_active_condition", false, "A condition active in the last snapshot (1)."},
    {"telmir_active_conditions", false, "Number of conditions active in the last snapshot."},
    {"telmir_behavioral_analyses_total", true, "Behavioural analysis records written."},
    {"telmir_behavioral_anomalies", false, "Anomalies found by the last behavioural analysis."},
    {"telmir_conditions_detected_total", true, "Condition records written, by condition."},
    {"telmir_decision_checks_total", true, "Decision checks performed, by check and result."},
    {"telmir_decisions_failed_total", true, "Decisions verified with at least one failed check."},
    {"telmir_decisions_verified_total", true, "Decisions verified."},
    {"telmir_element_flagged", false, "Elements flagged by the last element verification."},
    {"telmir_element_verifications_total", true, "Element verification records written."},
    {"telmir_environment_check_status", false,
     "Status of each environment check in the last snapshot (1 for the current status)."},
    {"telmir_healthy", false, "1 when the last snapshot is healthy, else 0."},
    {"telmir_last_snapshot_timestamp_seconds", false, "Time of the last environmental snapshot."},
    {"telmir_qa_chain_head_sequence", false, "Sequence number of the newest QA record."},
    {"telmir_qa_newest_record_timestamp_seconds", false, "Time of the newest QA record."},
    {"telmir_qa_records_total", true, "QA records, by event type."},
    {"telmir_qa_unparsed_lines_total", true, "QA chain lines that are not JSON records."},
    {"telmir_spc_findings_total", true, "SPC findings, by metric."},
};

// Linear scan over the table; parse_state uses a null result to reject a state naming an unknown
// family, render_metrics to leave the help text empty.
const FamilyInfo* family_info(std::string_view name) {
  for (const FamilyInfo& f : kFamilies) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Every environment check gets one series per status listed here.
constexpr std::string_view kCheckStatuses[] = {"pass", "fail", "warning", "notapplicable"};

// A label value as the exposition format writes it.
std::string escape_label(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Example: a value a"b is written a\"b, and a line feed becomes the two characters backslash
    // and n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out = "{";
  for (const auto& [k, v] : pairs) {
    // A size above 1 means a pair already follows the opening brace. Example: check disk and
    // status pass give {check="disk",status="pass"}, the series key later appended straight to the
    // family name.
    if (out.size() > 1) out += ',';
    out += fmt::format("{}=\"{}\"", k, escape_label(v));
  }
  return out + "}";
}

std::string seconds_text(std::int64_t ms) {
  // Division truncates toward zero, so a negative remainder borrows one second: -1500 ms gives
  // whole -1 and frac -500, corrected to -2.500; 1234 ms gives 1.234.
  std::int64_t whole = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --whole;
  }
  return fmt::format("{}.{:03}", whole, frac);
}

// Writes through to the MetricsState it wraps; each call also sets the family's kind, so the last
// call on a family decides whether it is rendered as a counter or a gauge.
class Families {
 public:
  explicit Families(MetricsState& s) : s_(s) {}

  void add(std::string_view family, const std::string& series, std::uint64_t n = 1) {
    MetricFamily& f = s_.families[std::string(family)];
    f.counter = true;
    std::string& value = f.series[series];
    std::uint64_t now = 0;
    // A new series holds an empty string, which from_chars leaves at 0, so the first add stores n;
    // "41" plus 1 stores "42".
    std::from_chars(value.data(), value.data() + value.size(), now);
    value = std::to_string(now + n);
  }
  void set(std::string_view family, const std::string& series, std::string value) {
    MetricFamily& f = s_.families[std::string(family)];
    f.counter = false;
    f.series[series] = std::move(value);
  }
  // A gauge family whose series all change together.
  void reset(std::string_view family) {
    MetricFamily& f = s_.families[std::string(family)];
    f.counter = false;
    f.series.clear();
  }

 private:
  MetricsState& s_;
};

// Copies the number's text as it stands in the record.
std::string number_or_zero(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return "0";
  return std::string(v->number_text());
}

void take_snapshot(Families& m, const json::Value& r, std::optional<std::int64_t> ts) {
  if (ts) m.set("telmir_last_snapshot_timestamp_seconds", "", seconds_text(*ts));
  m.set("telmir_healthy", "", r.string_member("overall") == "healthy" ? "1" : "0");
  // Resetting first drops the series of checks absent from this snapshot, so only the newest
  // snapshot's checks remain.
  m.reset("telmir_environment_check_status");
  if (const json::Value* checks = r.find("checks"); checks != nullptr) {
    for (const json::Member& c : checks->members()) {
      std::string_view status = c.value.string_member("status").value_or("");
      // A check with status fail yields four series: fail at 1 and pass, warning and notapplicable
      // at 0; an unknown or missing status gives all four 0.
      for (std::string_view s : kCheckStatuses) {
        m.set("telmir_environment_check_status", labels({{"check", c.key}, {"status", s}}),
              status == s ? "1" : "0");
      }
    }
  }
  // Likewise a condition no longer listed disappears rather than staying at 1.
  m.reset("telmir_active_condition");
  std::uint64_t active = 0;
  if (const json::Value* list = r.find("active_conditions"); list != nullptr) {
    for (const json::Value& c : list->items()) {
      // Non-string entries are neither exposed nor counted in the total.
      if (!c.is_string()) continue;
      m.set("telmir_active_condition", labels({{"code", c.as_string()}}), "1");
      ++active;
    }
  }
  m.set("telmir_active_conditions", "", std::to_string(active));
}

void take_verification(Families& m, const json::Value& r) {
  m.add("telmir_decisions_verified_total", "");
  const json::Value* clear = r.find("all_clear");
  // Adding 0 for an all-clear decision still creates the series at "0", so the failure counter
  // exists from the first verification on.
  m.add("telmir_decisions_failed_total", "", clear != nullptr && clear->as_bool() ? 0 : 1);
  if (const json::Value* checks = r.find("checks_performed"); checks != nullptr) {
    for (const json::Member& c : checks->members()) {
      // "pass", or an object whose status says how it went.
      std::string_view result =
          c.value.is_string() ? c.value.as_string() : c.value.string_member("status").value_or("");
      m.add("telmir_decision_checks_total", labels({{"check", c.key}, {"result", result}}));
    }
  }
}

void take_record(Families& m, const json::Value& r) {
  std::string_view type = event_type(r);
  auto ts = timestamp_ms(r);
  // Every parsed record counts under its event type, including types no branch below handles.
  m.add("telmir_qa_records_total", labels({{"type", type}}));
  // Overwritten by each record in file order, so these gauges follow the last record read that
  // carries the field.
  if (auto seq = sequence_of(r)) m.set("telmir_qa_chain_head_sequence", "", std::to_string(*seq));
  if (ts) m.set("telmir_qa_newest_record_timestamp_seconds", "", seconds_text(*ts));

  if (type == "qa_environmental_snapshot") {
    take_snapshot(m, r, ts);
  } else if (type == "qa_decision_verification") {
    take_verification(m, r);
  } else if (type == "qa_spc_finding") {
    m.add("telmir_spc_findings_total",
          labels({{"metric", r.string_member("metric_id").value_or("")}}));
  } else if (type == "qa_condition_detected") {
    m.add("telmir_conditions_detected_total",
          labels({{"condition", r.string_member("condition_id").value_or("")}}));
  } else if (type == "qa_behavioral_analysis") {
    m.add("telmir_behavioral_analyses_total", "");
    m.set("telmir_behavioral_anomalies", "", number_or_zero(r.find("anomaly_count")));
  } else if (type == "qa_element_verification") {
    m.add("telmir_element_verifications_total", "");
    m.set("telmir_element_flagged", "", number_or_zero(r.find("elements_flagged")));
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects empty text, trailing characters and values beyond the range of uint64, which
  // from_chars reports as out of range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Whether the record that ended the previous read is still where it was.
bool still_in_place(const std::string& path, const MetricsState& state) {
  // Offset 0 means nothing has been read yet, so there is nothing to confirm.
  if (state.offset == 0) return true;
  // Without a hash, or with a last record not before the offset, nothing can be confirmed and
  // advance starts over.
  if (state.last_hash.empty() || state.last_offset >= state.offset) return false;
  auto bytes =
      platform::read_file_range_padded(path, state.last_offset, state.offset - state.last_offset);
  if (!bytes) return false;
  std::string_view line = bytes->view();
  // The bytes from last_offset to offset must form exactly one full line; a short read or a
  // missing final line feed fails the check.
  if (line.size() != state.offset - state.last_offset || line.back() != '\n') return false;
  line.remove_suffix(1);
  // CRLF endings are accepted by dropping the carriage return.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto record = json::parse(line);
  // The line must parse and carry the record_hash remembered from the previous read.
  return record && (*record)->root().string_member("record_hash") == state.last_hash;
}

}  // namespace

std::string serialize_state(const MetricsState& s) {
  // Five fixed lines follow the header; an empty hash is written as "-" so that line keeps a
  // value.
  std::string out = fmt::format(
      "{}\ndevice {}\ninode {}\noffset {}\nlast_offset {}\nlast_hash {}\n", kStateHeader, s.device,
      s.inode, s.offset, s.last_offset, s.last_hash.empty() ? "-" : s.last_hash);
  for (const auto& [name, family] : s.families) {
    for (const auto& [series, value] : family.series) {
      // One line per series: kind, family name, label set ("-" when empty) and value, e.g. counter
      // telmir_qa_records_total {type="qa_spc_finding"} 3, in map order.
      out += fmt::format("{} {} {} {}\n", family.counter ? "counter" : "gauge", name,
                         series.empty() ? "-" : series, value);
    }
  }
  return out;
}

MetricsState parse_state(std::string_view text) {
  MetricsState s;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    // Text not ending in a line feed is taken as cut short, and the whole state is discarded.
    if (nl == std::string_view::npos) return {};  // cut short: not a state this program wrote
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Every rejection returns an empty state, which advance reads from offset 0.
  if (lines.size() < 6 || lines[0] != kStateHeader) return {};
  auto field = [&](std::size_t i, std::string_view name) -> std::optional<std::string_view> {
    std::string_view l = lines[i];
    // The line must start with the exact name followed by one space; "offsets 3" fails for offset.
    if (!l.starts_with(name) || l.size() <= name.size() || l[name.size()] != ' ') return {};
    return l.substr(name.size() + 1);
  };
  auto device = field(1, "device");
  auto inode = field(2, "inode");
  auto offset = field(3, "offset");
  auto last_offset = field(4, "last_offset");
  auto last_hash = field(5, "last_hash");
  if (!device || !inode || !offset || !last_offset || !last_hash) return {};
  auto d = parse_u64(*device), i = parse_u64(*inode), o = parse_u64(*offset),
       lo = parse_u64(*last_offset);
  if (!d || !i || !o || !lo) return {};
  s.device = *d;
  s.inode = *i;
  s.offset = *o;
  s.last_offset = *lo;
  s.last_hash = *last_hash == "-" ? "" : std::string(*last_hash);
  for (std::size_t k = 6; k < lines.size(); ++k) {
    std::string_view l = lines[k];
    // Kind ends at the first space and name at the second, and the value starts after the last
    // space, so a label set whose values hold spaces stays whole between them.
    std::size_t a = l.find(' ');
    std::size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
    std::size_t c = l.rfind(' ');
    // c at or before b means fewer than four fields.
    if (b == std::string_view::npos || c <= b) return {};
    std::string_view kind = l.substr(0, a);
    std::string_view name = l.substr(a + 1, b - a - 1);
    std::string_view series = l.substr(b + 1, c - b - 1);
    // Another kind, or a family not in kFamilies, rejects the whole state.
    if ((kind != "counter" && kind != "gauge") || family_info(name) == nullptr) return {};
    MetricFamily& f = s.families[std::string(name)];
    f.counter = kind == "counter";
    f.series[series == "-" ? std::string() : std::string(series)] = std::string(l.substr(c + 1));
  }
  return s;
}

MetricsState load_state(const std::string& path) {
  // A missing or unreadable state file gives an empty state and so a full reread.
  auto text = platform::read_file(path);
  if (!text) return {};
  return parse_state(*text);
}

Result<Advance> advance(const std::string& path, MetricsState& state) {
  auto fail_read = [&](const std::string& why) {
    return fail(fmt::format("failed to read QA chain {}: {}", path, why));
  };
  auto st = platform::file_status(path);
  if (!st) return fail_read(st.error());
  Advance out;
  // Start over when the chain is another file (device or inode differ), shorter than what was
  // read, or its last hashed record is no longer in place.
  if (st->device != state.device || st->inode != state.inode || st->size < state.offset ||
      !still_in_place(path, state)) {
    // Only a state that had already read something reports a restart; a first run does not.
    out.restarted = state.offset != 0 || !state.families.empty();
    state = MetricsState{};
    state.device = st->device;
    state.inode = st->inode;
  }
  Families m(state);
  auto end = read_forward(path, state.offset, [&](const QaLine& line) {
    // Lines that are not JSON are counted but move neither records_read nor the resume anchor.
    if (line.record == nullptr) {
      m.add("telmir_qa_unparsed_lines_total", "");
      return;
    }
    take_record(m, *line.record);
    ++out.records_read;
    // Only records with a record_hash become the anchor that still_in_place checks next time.
    if (auto hash = line.record->string_member("record_hash")) {
      state.last_offset = line.offset;
      state.last_hash = std::string(*hash);
    }
  });
  // On a read error the stored offset is left as it was.
  if (!end) return fail_read(end.error());
  state.offset = *end;
  return out;
}

std::string render_metrics(const MetricsState& state) {
  std::string out;
  for (const auto& [name, family] : state.families) {
    // Families emptied by reset are left out entirely, with no HELP or TYPE lines.
    if (family.series.empty()) continue;
    const FamilyInfo* info = family_info(name);
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, info ? info->help : "", name,
                       family.counter ? "counter" : "gauge");
    for (const auto& [series, value] : family.series) {
      // The series key is the label set, so an unlabeled series renders as name and value alone.
      out += fmt::format("{}{} {}\n", name, series, value);
    }
  }
  return out;
}

Result<MetricsRun> run_metrics(const std::string& qa_chain_path, const std::string& state_path,
                               const EmitMetrics& emit) {
  // An empty state path means no persistence: every run reads the chain from the start.
  MetricsState state = state_path.empty() ? MetricsState{} : load_state(state_path);
  auto read = advance(qa_chain_path, state);
  if (!read) return fail(read.error());
  MetricsRun run{render_metrics(state), *read};
  // Emitting before saving means a failed emit leaves the old state file, and the next run reads
  // the same records again.
  if (auto ok = emit(run.metrics); !ok) return fail(ok.error());
  if (!state_path.empty()) {
    if (auto ok = platform::replace_file(state_path, serialize_state(state), 0600); !ok) {
      return fail(fmt::format("failed to write state file {}: {}", state_path, ok.error()));
    }
  }
  return run;
}

EmitMetrics replace_file_with_metrics(const std::string& path) {
  // The path is captured by value so the returned function does not depend on the caller's string.
  return [path](const std::string& metrics) -> Result<void> {
    if (auto ok = platform::replace_file(path, metrics, 0644); !ok) {
      return fail(fmt::format("failed to write {}: {}", path, ok.error()));
    }
    return {};
  };
}

}  // namespace telmir::status
