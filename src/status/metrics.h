#pragma once

// The installation's state as metrics in the Prometheus text exposition format, read from the
// QA chain incrementally: a small state file remembers where the last run stopped (the chain's
// device and inode, the offset and hash of the last record read) and the counts so far, so a
// run reads only the records appended since. A chain that was replaced, shortened or rewritten
// below that point is read again from its start.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/result.h"

namespace telmir::status {

// One metric family: its series (the label text, "" for none) and their values as written.
struct MetricFamily {
  bool counter = false;
  std::map<std::string, std::string> series;
};

struct MetricsState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;       // after the last whole line read
  std::uint64_t last_offset = 0;  // where the last record read begins
  std::string last_hash;          // its record_hash
  std::map<std::string, MetricFamily> families;
};

// The state file's text and back. A state file that does not parse counts as absent.
std::string serialize_state(const MetricsState& state);
MetricsState parse_state(std::string_view text);

// The state in a file; an absent or unreadable file gives the empty state (a full read).
MetricsState load_state(const std::string& path);

// What one run read.
struct Advance {
  bool restarted = false;  // the chain was read from its start
  std::uint64_t records_read = 0;
};

// Reads the records appended to the QA chain since `state` and adds them to it. Error:
// "failed to read QA chain {}: {}".
Result<Advance> advance(const std::string& qa_chain_path, MetricsState& state);

// The exposition text, families in name order.
std::string render_metrics(const MetricsState& state);

// One run: load the state (none when `state_path` is empty: a full read), read on, hand the
// metrics to `emit`, and only once that succeeded replace the state file. A run stopped between
// the two reads the same records again next time and emits the same counts.
struct MetricsRun {
  std::string metrics;
  Advance read;
};
using EmitMetrics = std::function<Result<void>(const std::string& metrics)>;
Result<MetricsRun> run_metrics(const std::string& qa_chain_path, const std::string& state_path,
                               const EmitMetrics& emit);

// An emitter that replaces `path` whole (a temporary file beside it, then a rename), readable
// by all. Error: "failed to write {}: {}".
EmitMetrics replace_file_with_metrics(const std::string& path);

}  // namespace telmir::status
