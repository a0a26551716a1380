// telmirctl status and metrics through the program: exit statuses, both output forms, the
// output file and the state file, on a real telmir run and on hand-made chains.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "json/value.h"
#include "run_ctl.h"
#include "support/installation.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

namespace fs = std::filesystem;

// A QA record stamped `age_s` seconds ago; reports read only these members.
std::string qa_line(std::uint64_t sequence, std::string_view type, std::int64_t age_s,
                    std::string_view fields = "") {
  // The stamp is the current time moved back by `age_s`. It is split into whole seconds for
  // `gmtime_r` and a millisecond remainder for the fraction.
  auto now = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // `fields` is pasted right after the opening brace, so it must be empty or end with a comma.
  // `record_hash` is just the sequence in 64 hex digits, so sequence 3 gives 63 zeros then `3`.
  return fmt::format(
      "{{{}\"event_type\":\"{}\",\"record_hash\":\"sha256:{:064x}\",\"sequence\":{},"
      "\"timestamp_utc\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\"}}\n",
      fields, type, sequence, sequence, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
      tm.tm_min, tm.tm_sec, ms % 1000);
}

// A snapshot with one passing check. `conditions` is the inner text of the `active_conditions`
// array, and `overall` is its health word.
std::string snapshot_line(std::uint64_t sequence, std::int64_t age_s, std::string_view overall,
                          std::string_view conditions = "") {
  return qa_line(sequence, "qa_environmental_snapshot", age_s,
                 fmt::format("\"active_conditions\":[{}],\"checks\":{{\"ENV-001\":{{\"status\":"
                             "\"pass\"}}}},\"overall\":\"{}\",",
                             conditions, overall));
}

// With a 30-second heartbeat, a 5-second-old snapshot counts as live, while one 400 seconds old is
// reported as stalled even though its `overall` is healthy.
TEST(StatusCommand, ExitStatusSaysHealthyUnhealthyStalledOrUnreadable) {
  TempDir dir;
  write_text(dir.file("ready"), "ready\n");
  write_text(dir.file("healthy.jsonl"), snapshot_line(1, 5, "healthy"));
  write_text(dir.file("unhealthy.jsonl"), snapshot_line(1, 5, "unhealthy", "\"CR-CRIT-001\""));
  write_text(dir.file("stalled.jsonl"), snapshot_line(1, 400, "healthy"));
  const Env env = {{"ORVANTE_TELMIR_READY_FILE", dir.file("ready")},
                   {"ORVANTE_TELMIR_HEARTBEAT_SECONDS", "30"}};
  struct Case {
    const char* chain;
    int status;
    const char* verdict;
  } cases[] = {
      {"healthy.jsonl", 0, "healthy"},
      {"unhealthy.jsonl", 1, "unhealthy"},
      {"stalled.jsonl", 1, "stalled"},
      {"missing.jsonl", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    CtlResult text = run_ctl({"status", "--qa-chain", c.chain}, dir.path(), env);
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    CtlResult js = run_ctl({"status", "--json", "--qa-chain", c.chain}, dir.path(), env);
    EXPECT_EQ(js.status, c.status) << js.out << js.err;
    // An unreadable chain gives status 2, nothing on standard output, and one line on standard
    // error. The read error follows the command's prefix directly, since its position equals the
    // prefix length.
    if (c.verdict == nullptr) {
      EXPECT_EQ(text.out, "");
      EXPECT_EQ(text.err.find("failed to read QA chain missing.jsonl: "),
                std::string("telmirctl status: ").size())
          << text.err;
      EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1);
      continue;
    }
    // The text form starts with a `telmir: <verdict>` line, and the JSON form carries the same
    // verdict in `status`.
    EXPECT_TRUE(text.out.starts_with(fmt::format("telmir: {}\n", c.verdict))) << text.out;
    auto parsed = json::parse(js.out);
    ASSERT_TRUE(parsed.has_value()) << js.out;
    EXPECT_EQ((*parsed)->root().string_member("status"), c.verdict);
  }
}

TEST(StatusCommand, HelpAndUsageErrors) {
  TempDir dir;
  CtlResult help = run_ctl({"status", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: telmirctl status"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--json"), std::string::npos);
  EXPECT_EQ(run_ctl({"status", "--bogus"}, dir.path()).status, 2);
  EXPECT_EQ(run_ctl({"status", "extra"}, dir.path()).status, 2);
  EXPECT_EQ(run_ctl({"metrics", "--help"}, dir.path()).status, 0);
  // `--state` with no value is a usage error, exit status 2.
  EXPECT_EQ(run_ctl({"metrics", "--state"}, dir.path()).status, 2);
}

TEST(MetricsCommand, WritesTheFileWholeAndReadsOnlyNewRecordsWithAState) {
  TempDir dir;
  std::string chain = snapshot_line(1, 60, "healthy");
  chain += qa_line(2, "qa_spc_finding", 50, "\"metric_id\":\"SPC-002\",");
  write_text(dir.file("qa.jsonl"), chain);
  fs::create_directory(dir.file("textfile"));
  // `-o` names a file inside the collector directory, and `--state` a file in the working
  // directory.
  const std::vector<std::string> args = {"metrics",      "--qa-chain",           "qa.jsonl",
                                         "-o",           "textfile/telmir.prom", "--state",
                                         "metrics.state"};
  CtlResult first = run_ctl(args, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // With `-o`, standard output stays empty.
  EXPECT_EQ(first.out, "");
  std::string written = read_text(dir.file("textfile/telmir.prom"));
  EXPECT_NE(written.find("telmir_spc_findings_total{metric=\"SPC-002\"} 1\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("telmir_healthy 1\n"), std::string::npos) << written;

  // A third record is appended; the second run with the same state file must report both findings
  // and head sequence 3.
  append_text(dir.file("qa.jsonl"), qa_line(3, "qa_spc_finding", 40, "\"metric_id\":\"SPC-002\","));
  ASSERT_EQ(run_ctl(args, dir.path()).status, 0);
  written = read_text(dir.file("textfile/telmir.prom"));
  EXPECT_NE(written.find("telmir_spc_findings_total{metric=\"SPC-002\"} 2\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("telmir_qa_chain_head_sequence 3\n"), std::string::npos) << written;
  // Standard output without a state: the same text.
  CtlResult out = run_ctl({"metrics", "--qa-chain", "qa.jsonl"}, dir.path());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, written);
  // Nothing but the metrics file is left in the collector's directory.
  for (const auto& e : fs::directory_iterator(dir.file("textfile"))) {
    EXPECT_EQ(e.path().filename(), "telmir.prom");
  }
  CtlResult missing = run_ctl({"metrics", "--qa-chain", "nope.jsonl"}, dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("failed to read QA chain nope.jsonl"), std::string::npos);
}

TEST(StatusCommand, SummarisesWhatTelmirWroteWithoutArguments) {
  Installation inst;
  Env env = inst.env();
  ASSERT_EQ(run_once(env, inst.scratch()).status, 0);
  // With no path options, status and metrics find the installation's chains from `env` alone.
  CtlResult r = run_ctl({"status"}, inst.scratch(), env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("QA chain:          " + inst.qa_chain_path()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("decisions verified"), std::string::npos) << r.out;
  CtlResult m = run_ctl({"metrics"}, inst.scratch(), env);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.out.find("telmir_decisions_verified_total "), std::string::npos) << m.out;
}

}  // namespace
}  // namespace telmir::testing
