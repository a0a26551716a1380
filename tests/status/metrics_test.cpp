/*
 * Tests run_metrics, which reads a QA chain of JSON lines, builds a Prometheus text exposition and
 * passes it to a writer callback, keeping a state file of where the last read stopped. The fixture
 * builds chains with QaLines in a temporary directory. Each stateful run is compared against
 * fresh(), a run with no state path and a writer that discards its input, so an incremental read
 * must give exactly what a full read gives. The cases cover appended, replaced, shortened and
 * rewritten chains, a writer that fails after writing, a half-written last line, damaged state,
 * output permissions and missing paths.
 */
#include "status/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qa_fixture.h"
#include "support/temp_dir.h"

namespace telmir::status {
namespace {

namespace fs = std::filesystem;
using fixture::QaLines;
using testing::append_text;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// QaLines takes ages in milliseconds before its fixed now, so one minute is 60,000.
constexpr std::int64_t kMinute = 60'000;

class MetricsTest : public ::testing::Test {
 public:
  std::string chain() const { return dir_.file("qa-chain.jsonl"); }
  std::string state() const { return dir_.file("metrics.state"); }
  std::string output() const { return dir_.file("out/telmir.prom"); }
  // The output sits in its own directory so the test can later check that nothing else is left in
  // it.
  void SetUp() override { fs::create_directories(dir_.file("out")); }

  // A run with the state file, writing the output file.
  MetricsRun run() {
    // The state file carries the read position from one call to the next, so repeated calls within
    // a test read incrementally.
    auto r = run_metrics(chain(), state(), replace_file_with_metrics(output()));
    EXPECT_TRUE(r.has_value()) << r.error();
    // On failure the expectation is recorded and a default MetricsRun is returned, so the test
    // goes on to report its other mismatches.
    return r ? *r : MetricsRun{};
  }
  // What a run without any state writes for the chain as it is now.
  std::string fresh() {
    // With an empty state path the whole chain is read, which gives the reference output for the
    // chain's current contents.
    auto r = run_metrics(chain(), "", [](const std::string&) -> Result<void> { return {}; });
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->metrics : "";
  }
  // Cycles through snapshot, verification and SPC record by i % 3, and odd i picks the failing
  // variants. For n = 3: a healthy snapshot 10 min old, a failing verification at 9 min minus 1
  // ms, and an SPC-004 finding at 8 min minus 2 ms. Subtracting i keeps the timestamps distinct,
  // and every call advances qa_'s sequence, so appended batches continue the chain.
  std::string some_records(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += i % 3 == 0   ? qa_.snapshot(10 * kMinute - i, i % 2 ? "unhealthy" : "healthy",
                                       i % 2 ? "\"CR-CRIT-001\"" : "", i % 2 ? "fail" : "pass")
             : i % 3 == 1 ? qa_.verification(9 * kMinute - i, i % 2 == 0)
                          : qa_.spc(8 * kMinute - i, i % 2 ? "SPC-001" : "SPC-004");
    }
    return out;
  }

  TempDir dir_;
  QaLines qa_;
};

// The leading newline lets the first line match, and the trailing newline forces a whole-line
// match, so "telmir_healthy 0" does not match "telmir_healthy 01".
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Eight records are built, so the head sequence is 8. Health and ENV-001 follow only the last
// snapshot, which is unhealthy and fails ENV-001, even though the first snapshot was healthy. The
// one failing verification gives one failed decision and one approval_provenance failure.
TEST_F(MetricsTest, ExposesSnapshotChecksConditionsAndCountsByTypeCheckAndMetric) {
  std::string text = qa_.snapshot(5 * kMinute, "healthy");
  text += qa_.verification(4 * kMinute, true);
  text += qa_.verification(3 * kMinute, false);
  text += qa_.spc(2 * kMinute, "SPC-003");
  text += qa_.record("qa_behavioral_analysis", 2 * kMinute, "\"anomaly_count\":4,\"findings\":[],");
  text +=
      qa_.record("qa_element_verification", 2 * kMinute, "\"elements_flagged\":2,\"findings\":[],");
  text += qa_.record("qa_condition_detected", 2 * kMinute, "\"condition_id\":\"CR-CRIT-003\",");
  text += qa_.snapshot(kMinute, "unhealthy", "\"CR-CRIT-003\"", "fail");
  write_text(chain(), text);
  std::string m = run().metrics;
  for (const char* line : {
           "telmir_healthy 0",
           "telmir_active_conditions 1",
           "telmir_active_condition{code=\"CR-CRIT-003\"} 1",
           "telmir_environment_check_status{check=\"ENV-001\",status=\"fail\"} 1",
           "telmir_environment_check_status{check=\"ENV-001\",status=\"pass\"} 0",
           "telmir_environment_check_status{check=\"ENV-002\",status=\"notapplicable\"} 1",
           "telmir_qa_records_total{type=\"qa_environmental_snapshot\"} 2",
           "telmir_qa_records_total{type=\"qa_decision_verification\"} 2",
           "telmir_decisions_verified_total 2",
           "telmir_decisions_failed_total 1",
           "telmir_decision_checks_total{check=\"approval_provenance\",result=\"fail\"} 1",
           "telmir_decision_checks_total{check=\"approval_provenance\",result=\"pass\"} 1",
           "telmir_decision_checks_total{check=\"structural_integrity\",result=\"pass\"} 2",
           "telmir_spc_findings_total{metric=\"SPC-003\"} 1",
           "telmir_behavioral_anomalies 4",
           "telmir_element_flagged 2",
           "telmir_conditions_detected_total{condition=\"CR-CRIT-003\"} 1",
           "telmir_qa_chain_head_sequence 8",
           "# TYPE telmir_qa_records_total counter",
           "# TYPE telmir_healthy gauge",
       }) {
    EXPECT_TRUE(has_line(m, line)) << line << "\n" << m;
  }
  // The text written through the writer must be the same text the run returns.
  EXPECT_EQ(read_text(output()), m);

  // The exposition format as the monitoring stack's own checker reads it.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    std::string cmd =
        "promtool check metrics < '" + output() + "' > '" + dir_.file("lint") + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_text(dir_.file("lint"));
  }
}

TEST_F(MetricsTest, SecondRunReadsOnlyTheRecordsAppendedSince) {
  write_text(chain(), some_records(10));
  auto first = run();
  EXPECT_EQ(first.read.records_read, 10u);
  EXPECT_FALSE(first.read.restarted);

  append_text(chain(), some_records(2));
  auto second = run();
  EXPECT_EQ(second.read.records_read, 2u);
  EXPECT_FALSE(second.read.restarted);
  // Counting only the two new records must still give the full read's totals.
  EXPECT_EQ(second.metrics, fresh());
  EXPECT_EQ(read_text(output()), second.metrics);

  // With nothing appended, nothing is read and the output does not change.
  auto third = run();
  EXPECT_EQ(third.read.records_read, 0u);
  EXPECT_EQ(third.metrics, second.metrics);
}

// After each kind of change, the saved position no longer belongs to the chain, so the run must
// report a restart and reread from the start.
TEST_F(MetricsTest, ReplacedShortenedOrRewrittenChainIsReadFromItsStart) {
  struct Case {
    const char* name;
    void (*change)(MetricsTest&);
  };
  const Case cases[] = {
      {"replaced by a new file (rotation)",
       [](MetricsTest& t) {
         QaLines other;
         std::string text = other.snapshot(kMinute);
         text += other.verification(1000, true);
         write_text(t.chain() + ".new", text);
         fs::rename(t.chain() + ".new", t.chain());
       }},
      {"shortened in place",
       [](MetricsTest& t) {
         std::string text = read_text(t.chain());
         // Truncates the chain to its first line, which is shorter than the saved offset.
         fs::resize_file(t.chain(), text.find('\n') + 1);
       }},
      {"rewritten in place with other records of the same length",
       [](MetricsTest& t) {
         std::string text = read_text(t.chain());
         QaLines other;
         other.change_hashes();
         // some_records(0) is empty. The six SPC-002 lines match the original SPC-001 lines in
         // length because the sequences and the timestamp widths are the same, so the size alone
         // cannot reveal the change.
         std::string rewritten = t.some_records(0);
         for (int i = 0; i < 6; ++i) rewritten += other.spc(1000, "SPC-002");
         ASSERT_EQ(rewritten.size(), text.size());
         write_text(t.chain(), rewritten);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the state makes each case begin with a full read of its own six lines.
    fs::remove(state());
    // A new QaLines restarts the sequences at 1 for each case.
    QaLines fill;
    std::string six;
    for (int i = 0; i < 6; ++i) six += fill.spc(2000, "SPC-001");
    write_text(chain(), six);
    EXPECT_EQ(run().read.records_read, 6u);
    c.change(*this);
    auto again = run();
    EXPECT_TRUE(again.read.restarted);
    EXPECT_EQ(again.metrics, fresh());
    // None of the six SPC-001 findings from before the change may survive into the new counts.
    EXPECT_EQ(again.metrics.find("SPC-001\"} 6"), std::string::npos) << again.metrics;
  }
}

// The output is replaced before the state. A stop in between leaves the old state, so the next run
// rereads the uncommitted records rather than skipping them.
TEST_F(MetricsTest, StopBetweenOutputAndStateLosesNothingAndCountsNothingTwice) {
  write_text(chain(), some_records(6));
  run();
  const std::string committed = read_text(state());

  append_text(chain(), some_records(3));
  // The output is in place, then the run ends before the state is replaced.
  auto stopped = run_metrics(chain(), state(), [&](const std::string& metrics) -> Result<void> {
    if (auto ok = replace_file_with_metrics(output())(metrics); !ok) return ok;
    return fail("stopped");
  });
  ASSERT_FALSE(stopped.has_value());
  // The failed writer leaves the state byte-for-byte as committed after the first run.
  EXPECT_EQ(read_text(state()), committed);
  EXPECT_EQ(read_text(output()), fresh());

  append_text(chain(), some_records(2));
  auto next = run();
  // The three records whose state was never committed plus the two new ones give 5.
  EXPECT_EQ(next.read.records_read, 5u);
  EXPECT_EQ(next.metrics, fresh());
}

TEST_F(MetricsTest, LineStillBeingWrittenIsCountedOnceWhenComplete) {
  std::string records = some_records(3);
  std::string last = qa_.spc(1000, "SPC-007");
  // Only the first 20 characters of the last line are written, so the line has no newline yet.
  write_text(chain(), records + last.substr(0, 20));
  // The partial line is not counted.
  EXPECT_EQ(run().read.records_read, 3u);
  append_text(chain(), last.substr(20));
  auto done = run();
  // The completed line is counted exactly once and is not read twice.
  EXPECT_EQ(done.read.records_read, 1u);
  EXPECT_TRUE(has_line(done.metrics, "telmir_spc_findings_total{metric=\"SPC-007\"} 1"))
      << done.metrics;
  EXPECT_EQ(done.metrics, fresh());
}

TEST_F(MetricsTest, DamagedStateFileMeansAFullRead) {
  write_text(chain(), some_records(4));
  run();
  // The cases are an empty file, a non-numeric device, text with no header, and a well-formed
  // state with made-up numbers. Each must lead to a full read of all four records.
  for (const char* damage : {"", "telmir-metrics-state 1\ndevice x\n", "garbage\n",
                             "telmir-metrics-state 1\ndevice 1\ninode 2\noffset 3\n"}) {
    SCOPED_TRACE(damage);
    write_text(state(), damage);
    auto r = run();
    EXPECT_EQ(r.read.records_read, 4u);
    EXPECT_EQ(r.metrics, fresh());
  }
}

TEST_F(MetricsTest, StateRoundTripsAndOutputIsReplacedWholeAndReadable) {
  write_text(chain(), some_records(5));
  run();
  MetricsState s = load_state(state());
  // Serializing the loaded state must reproduce the file exactly.
  EXPECT_EQ(serialize_state(s), read_text(state()));
  EXPECT_NE(s.offset, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(output().c_str(), &st), 0);
  // 0044 is the group-read and other-read bits, and both must be set.
  EXPECT_EQ(st.st_mode & 0044, 0044u);  // the exporter runs as another user
  // Only the final file may remain in the output directory, with no temporary file beside it.
  for (const auto& e : fs::directory_iterator(dir_.file("out"))) {
    EXPECT_EQ(e.path().filename(), "telmir.prom") << "left behind: " << e.path();
  }
  // A directory that cannot take the file: the error names it and no state is committed.
  fs::remove(state());
  auto r = run_metrics(chain(), state(), replace_file_with_metrics(dir_.file("missing/x.prom")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to write " + dir_.file("missing/x.prom") + ": "))
      << r.error();
  // A failed write must not commit any state, so the next run still reads everything.
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(MetricsTest, MissingChainCannotBeRead) {
  // The chain file was never created in this test.
  auto r = run_metrics(chain(), state(), replace_file_with_metrics(output()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to read QA chain " + chain() + ": ")) << r.error();
}

}  // namespace
}  // namespace telmir::status
