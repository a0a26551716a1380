#pragma once

// Internals of the verifier shared between its files: the streaming line reader, the worker
// pool and the per-line findings that the parallel phase hands to the in-order phase.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "platform/result.h"
#include "verify/verify.h"

namespace telmir::verify::detail {

// Longest line held in memory. A longer line is reported without being read into memory, so a
// damaged file without line feeds cannot make the verifier grow.
inline constexpr std::size_t kMaxHeldLine = std::size_t{1} << 20;
// Bytes read per batch.
inline constexpr std::size_t kBatchBytes = std::size_t{4} << 20;

// One line as read: the text without its line feed.
struct RawLine {
  std::string_view text;     // empty for an oversized line
  std::uint64_t offset = 0;  // of the line's first byte in the file
  std::uint64_t number = 0;  // 1-based
  std::uint64_t length = 0;  // bytes without the line feed (the real length when oversized)
  bool terminated = true;    // false: the last line of the file, without a line feed
  bool oversized = false;    // longer than kMaxHeldLine; its text is not held
};

// Reads a file up to its size at open, batch by batch. Line texts stay valid until the next
// call of `next_batch`, and each has at least json::kPadding readable bytes after it.
class LineStream {
 public:
  // Error: "failed to open {path}: {os}" or "failed to read {path}: {os}".
  static Result<LineStream> open(const std::string& path);

  std::uint64_t size() const noexcept { return size_; }
  const std::string& path() const noexcept { return path_; }
  // The next lines (none at the end of the file).
  Result<void> next_batch(std::vector<RawLine>& lines);

 private:
  LineStream(std::string path, platform::UniqueFd fd, std::uint64_t size);

  std::string path_;
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t read_to_ = 0;  // bytes of the file consumed into lines or the carried part
  std::uint64_t line_number_ = 0;
  std::vector<char> buffer_;
  std::size_t carried_start_ = 0;  // an unfinished line left in the buffer by the last batch
  std::size_t carried_ = 0;
  bool skipping_ = false;  // inside an oversized line
  std::uint64_t skip_offset_ = 0;
  std::uint64_t skip_length_ = 0;
};

// Runs `work(i)` for i in [0, n) on the calling thread and `threads - 1` helpers. Indices are
// handed out in small runs; the call returns when all are done.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(helpers_.size()) + 1; }
  void run(std::size_t n, const std::function<void(std::size_t)>& work);

 private:
  void helper_loop();
  void take_work();

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::uint64_t generation_ = 0;
  unsigned active_ = 0;  // helpers still working on this generation
  bool stop_ = false;
};

// A problem found on one line without looking at other lines.
struct LineProblem {
  Reason reason;
  std::string message;
};

// Throttles progress reports to about ten a second.
class ProgressClock {
 public:
  bool due();

 private:
  std::uint64_t last_ns_ = 0;
};

}  // namespace telmir::verify::detail

namespace telmir::verify::detail {

// The fingerprints of the most recent records, to recognise a record repeated as an exact copy
// without keeping every record of the chain.
class RecentRecords {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 16;
  // The line of an earlier record with this fingerprint, if it is still remembered.
  std::optional<std::uint64_t> find(std::uint64_t fingerprint) const;
  void add(std::uint64_t fingerprint, std::uint64_t line);

 private:
  std::unordered_map<std::uint64_t, std::uint64_t> lines_;
  std::deque<std::uint64_t> order_;
};

std::uint64_t fingerprint(std::string_view line);

// The record hash preimage of a line that is the canonical form of its record: the line with
// the values of the top-level `record_hash`, `signature` and `signing_key_id` replaced by null,
// the same text a render of the record would give, without rendering it again. Nothing when
// the line does not have all three members.
std::optional<std::string> canonical_line_preimage(std::string_view line);

// What the witness check keeps of each governance record: 48 bytes.
struct WitnessEntry {
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t offset = 0;
  std::uint32_t line = 0;
  std::uint16_t segment = 0;
  std::uint8_t flags = 0;
  std::uint64_t ordinal() const noexcept { return (std::uint64_t{segment} << 32) | line; }
};
static_assert(sizeof(WitnessEntry) == 48);
inline constexpr std::uint8_t kDecision = 1;
inline constexpr std::uint8_t kAudited = 2;

// The governance records by hash, for the witness check.
class WitnessSet {
 public:
  void add(const WitnessEntry& entry) { entries_.push_back(entry); }
  // Sorts by hash; call once, after the governance chain was read.
  void seal();
  // Marks every record with this hash audited; the ordinal of the first of them, or nothing
  // when the governance chain has no such record.
  std::optional<std::uint64_t> audit(std::string_view record_hash);
  // Decisions with an ordinal in [low, high] that were not audited, in chain order.
  std::vector<WitnessEntry> unaudited(std::uint64_t low, std::uint64_t high) const;

 private:
  std::vector<WitnessEntry> entries_;
};

// "sha256:" and 64 lower-case hexadecimal digits to the 32 bytes.
std::optional<std::array<std::uint8_t, 32>> digest_bytes(std::string_view text);

// Counts problems into a chain's summary and passes them on.
struct Emitter {
  const Sink& sink;
  ChainSummary& summary;
  void emit(const Problem& problem) {
    ++summary.problems;
    if (sink.problem) sink.problem(problem);
  }
};

struct ProgressState {
  const Sink& sink;
  ProgressClock clock;
  Progress progress;
  void advance(std::uint64_t records, std::uint64_t bytes) {
    progress.records += records;
    progress.bytes += bytes;
    if (sink.progress && clock.due()) sink.progress(progress);
  }
};

// The governance pass: checks every segment in order, fills `witness` and the summary.
Result<void> verify_governance(const Options& options, WorkerPool& pool, WitnessSet* witness,
                               ProgressState& progress, Emitter& out);

// What the QA pass leaves for the check of unaudited decisions.
struct QaWitnessRange {
  bool starts_at_first_record = false;  // the QA chain's first record has sequence 1
  std::optional<std::uint64_t> low;     // ordinals of the governance records it mentions
  std::optional<std::uint64_t> high;
};

Result<QaWitnessRange> verify_qa(const Options& options, WorkerPool& pool, WitnessSet* witness,
                                 ProgressState& progress, Emitter& out);

}  // namespace telmir::verify::detail
