/*
 * Builds an at-a-glance status of an installation from the newest end of its QA chain, then
 * renders it as text or as one JSON object. read_status walks the chain backwards through
 * read_backward. The first parsable record becomes the head, the first environmental snapshot met
 * becomes the last snapshot, and decision verifications no more than an hour before now_ms are
 * counted. decide then sets the verdict and its reasons, and the two renderers only format that
 * result.
 */
#include "status/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "json/value.h"
#include "platform/fs.h"
#include "platform/rfc3339.h"
#include "status/qa_records.h"

namespace telmir::status {
namespace {

// The window for counting decision verifications, and how far back the walk goes once a snapshot
// has been found.
constexpr std::int64_t kHourMs = 3'600'000;

// Gathers the string items of an array member and passes over items of other kinds; a missing
// member gives an empty list.
std::vector<std::string> strings_of(const json::Value& record, std::string_view member) {
  std::vector<std::string> out;
  const json::Value* list = record.find(member);
  if (list == nullptr) return out;
  for (const json::Value& v : list->items()) {
    if (v.is_string()) out.emplace_back(v.as_string());
  }
  return out;
}

// Three heartbeats in milliseconds, saturating.
std::int64_t stall_limit_ms(std::uint64_t heartbeat) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Above this bound heartbeat * 3000 would not fit an int64, so the limit saturates; a 30 s
  // heartbeat gives 90000 ms.
  if (heartbeat > kMax / 3000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(heartbeat * 3000);
}

// Starts healthy and only lowers the verdict. The stall checks come last and overwrite it, so a
// stalled service reads stalled even when its snapshot is unhealthy, and both reasons are kept;
// with no readiness marker no stall check is made.
void decide(InstallationStatus& s) {
  s.verdict = Verdict::kHealthy;
  if (!s.last_snapshot) {
    s.verdict = Verdict::kUnhealthy;
    s.reasons.push_back("the QA chain holds no environmental snapshot");
  } else if (s.last_snapshot->overall != "healthy") {
    s.verdict = Verdict::kUnhealthy;
    s.reasons.push_back(fmt::format("the last snapshot is {}", s.last_snapshot->overall));
  }
  if (!s.ready_marker_present) return;
  const std::int64_t limit = stall_limit_ms(s.heartbeat_seconds);
  if (!s.head) {
    s.verdict = Verdict::kStalled;
    s.reasons.push_back("the service is marked ready but the QA chain is empty");
  } else if (s.now_ms - s.head->timestamp_ms > limit) {
    s.verdict = Verdict::kStalled;
    s.reasons.push_back(fmt::format("no QA record for {} s (three heartbeats: {} s)",
                                    (s.now_ms - s.head->timestamp_ms) / 1000, limit / 1000));
  }
}

// Works in whole seconds, truncated: under 2 min it shows seconds, under 2 h minutes, under 2 days
// hours, otherwise days. For example, 5400 s gives "90 min ago" and 200000 s gives "2 days ago".
std::string age_text(std::int64_t now_ms, std::int64_t then_ms) {
  std::int64_t s = (now_ms - then_ms) / 1000;
  if (s < 0) return "in the future";
  if (s < 120) return fmt::format("{} s ago", s);
  if (s < 7200) return fmt::format("{} min ago", s / 60);
  if (s < 172800) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} days ago", s / 86400);
}

}  // namespace

std::string_view verdict_text(Verdict v) {
  switch (v) {
    case Verdict::kHealthy:
      return "healthy";
    case Verdict::kUnhealthy:
      return "unhealthy";
    case Verdict::kStalled:
      return "stalled";
  }
  return "unhealthy";
}

Result<InstallationStatus> read_status(const config::Config& config, std::int64_t now_ms) {
  InstallationStatus s;
  s.qa_chain_path = config.qa_chain_path;
  s.ready_file = config.ready_file;
  s.heartbeat_seconds = config.heartbeat;
  s.now_ms = now_ms;
  // The marker counts as present when its status can be read at all; with no marker configured it
  // stays absent, and decide skips the stall check.
  if (config.ready_file)
    s.ready_marker_present = platform::file_status(*config.ready_file).has_value();

  // Newest first, until the last snapshot is found and the records are older than an hour.
  auto read = read_backward(config.qa_chain_path, [&](const QaLine& line) {
    // A line that does not parse is passed over without ending the walk.
    if (line.record == nullptr) return true;
    const json::Value& r = *line.record;
    auto ts = timestamp_ms(r);
    // The walk is newest first, so the first parsable record is the head; missing members default
    // to 0 or an empty hash.
    if (!s.head) {
      s.head = ChainHead{sequence_of(r).value_or(0),
                         std::string(r.string_member("record_hash").value_or("")), ts.value_or(0)};
    }
    std::string_view type = event_type(r);
    // False when the timestamp is missing; a record dated after now_ms counts as within the hour.
    bool within_hour = ts && now_ms - *ts <= kHourMs;
    if (type == "qa_environmental_snapshot" && !s.last_snapshot) {
      s.last_snapshot =
          SnapshotSummary{ts.value_or(0), std::string(r.string_member("overall").value_or("")),
                          strings_of(r, "active_conditions")};
    } else if (type == "qa_decision_verification" && within_hour) {
      ++s.decisions_verified_last_hour;
      const json::Value* clear = r.find("all_clear");
      // A verification counts as failed unless all_clear is present and true.
      if (clear == nullptr || !clear->as_bool()) ++s.decisions_failed_last_hour;
    }
    // Returning false ends the walk. Once a snapshot is known, the first record outside the hour,
    // or one without a timestamp, stops it; with no snapshot in the chain, the whole chain is
    // read.
    return !s.last_snapshot || within_hour;
  });
  if (!read)
    return fail(fmt::format("failed to read QA chain {}: {}", config.qa_chain_path, read.error()));
  decide(s);
  return s;
}

std::string render_text(const InstallationStatus& s) {
  // One line per reason under the verdict, then fixed labels padded so their values line up.
  std::string out = fmt::format("telmir: {}\n", verdict_text(s.verdict));
  for (const std::string& r : s.reasons) out += fmt::format("  ! {}\n", r);
  if (s.last_snapshot) {
    const SnapshotSummary& snap = *s.last_snapshot;
    out += fmt::format("last snapshot:     {} ({}), {}\n",
                       platform::format_rfc3339_utc_millis(snap.timestamp_ms),
                       age_text(s.now_ms, snap.timestamp_ms), snap.overall);
    out += fmt::format("active conditions: {}\n",
                       snap.active_conditions.empty()
                           ? std::string("none")
                           : fmt::format("{}", fmt::join(snap.active_conditions, ", ")));
  } else {
    out += "last snapshot:     none\n";
  }
  if (s.head) {
    out +=
        fmt::format("QA chain head:     sequence {}, {}\n", s.head->sequence, s.head->record_hash);
    out += fmt::format("newest QA record:  {} ({})\n",
                       platform::format_rfc3339_utc_millis(s.head->timestamp_ms),
                       age_text(s.now_ms, s.head->timestamp_ms));
  } else {
    out += "QA chain head:     empty chain\n";
  }
  out += fmt::format("QA chain:          {}\n", s.qa_chain_path);
  if (s.ready_file) {
    out += fmt::format("readiness marker:  {} ({})\n", *s.ready_file,
                       s.ready_marker_present ? "present" : "absent");
  } else {
    out += "readiness marker:  not configured\n";
  }
  out += fmt::format("last hour:         {} decisions verified, {} failed\n",
                     s.decisions_verified_last_hour, s.decisions_failed_last_hour);
  return out;
}

std::string render_json(const InstallationStatus& s) {
  using json::Node;
  Node o = Node::object();
  o.set("status", std::string(verdict_text(s.verdict)));
  Node reasons = Node::array();
  for (const std::string& r : s.reasons) reasons.push(r);
  o.set("reasons", std::move(reasons));
  o.set("qa_chain", s.qa_chain_path);
  if (s.last_snapshot) {
    Node snap = Node::object();
    snap.set("timestamp_utc", platform::format_rfc3339_utc_millis(s.last_snapshot->timestamp_ms));
    snap.set("overall", s.last_snapshot->overall);
    Node conditions = Node::array();
    for (const std::string& c : s.last_snapshot->active_conditions) conditions.push(c);
    snap.set("active_conditions", std::move(conditions));
    o.set("last_snapshot", std::move(snap));
  } else {
    o.set("last_snapshot", nullptr);
  }
  if (s.head) {
    Node head = Node::object();
    head.set("sequence", Node::from_u64(s.head->sequence));
    head.set("record_hash", s.head->record_hash);
    head.set("timestamp_utc", platform::format_rfc3339_utc_millis(s.head->timestamp_ms));
    // Integer division truncates, so 1999 ms gives 1 s.
    head.set("seconds_since", Node::from_i64((s.now_ms - s.head->timestamp_ms) / 1000));
    o.set("head", std::move(head));
  } else {
    o.set("head", nullptr);
  }
  Node marker = Node::object();
  marker.set("path", s.ready_file ? Node(*s.ready_file) : Node());
  marker.set("present", s.ready_marker_present);
  o.set("readiness_marker", std::move(marker));
  Node hour = Node::object();
  hour.set("decisions_verified", Node::from_u64(s.decisions_verified_last_hour));
  hour.set("decisions_failed", Node::from_u64(s.decisions_failed_last_hour));
  o.set("last_hour", std::move(hour));
  return json::write_compact(json::freeze(o)->root()) + "\n";
}

}  // namespace telmir::status
