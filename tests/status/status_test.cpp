/*
 * Tests read_status, which reads the QA chain and the ready marker named in the config. It returns
 * a verdict with reasons, the last snapshot, the chain head and the count of decisions verified
 * and failed in the last hour, which render_text and render_json present. The current time is
 * passed in as the fixture's kNow, so record ages are exact. The cases show when a silent chain
 * counts as stalled, that the verdict follows the newest snapshot, that a half-written line is
 * ignored, and that a snapshot far back in a large file is still found.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "qa_fixture.h"
#include "support/temp_dir.h"

namespace telmir::status {
namespace {

using fixture::kNow;
using fixture::QaLines;
using testing::TempDir;
using testing::write_text;

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;

class InstallationStatusTest : public ::testing::Test {
 protected:
  // The heartbeat is 30 and the cases put the stall limit at 90 s, three heartbeats. The marker
  // file is written only when it is asked for.
  config::Config config(bool marker) {
    config::Config c;
    c.qa_chain_path = dir_.file("qa-chain.jsonl");
    c.heartbeat = 30;
    c.ready_file = dir_.file("ready");
    if (marker) write_text(*c.ready_file, "ready\n");
    return c;
  }
  TempDir dir_;
  QaLines qa_;
};

// Stalling applies only while the ready marker is present: an old chain without the marker stays
// healthy. A chain with no snapshot is unhealthy whether or not the marker is present.
TEST_F(InstallationStatusTest, VerdictFollowsTheLastSnapshotAndTheServicesLastWrite) {
  struct Case {
    const char* name;
    std::string chain;
    bool marker;
    Verdict verdict;
  };
  QaLines q;
  std::string older_then_newer = q.snapshot(40 * kSecond, "unhealthy");
  older_then_newer += q.snapshot(5 * kSecond);
  const Case cases[] = {
      {"recent healthy snapshot", q.snapshot(10 * kSecond), true, Verdict::kHealthy},
      {"unhealthy snapshot", q.snapshot(10 * kSecond, "unhealthy", "\"CR-CRIT-001\""), true,
       Verdict::kUnhealthy},
      {"older unhealthy, newer healthy", older_then_newer, true, Verdict::kHealthy},
      {"nothing for more than three heartbeats", q.snapshot(91 * kSecond), true, Verdict::kStalled},
      {"nothing for three heartbeats exactly", q.snapshot(90 * kSecond), true, Verdict::kHealthy},
      {"old records of a service that is not running", q.snapshot(3 * 3600 * kSecond), false,
       Verdict::kHealthy},
      {"no snapshot yet", q.verification(kSecond, true), false, Verdict::kUnhealthy},
      {"empty chain of a service marked ready", "", true, Verdict::kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.marker);
    // All cases share dir_, so a marker written by an earlier case must be removed when this case
    // has none.
    if (!c.marker) std::remove(cfg.ready_file->c_str());
    write_text(cfg.qa_chain_path, c.chain);
    auto s = read_status(cfg, kNow);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->verdict, c.verdict) << render_text(*s);
    // Reasons are given exactly when the verdict is not healthy.
    EXPECT_EQ(s->reasons.empty(), c.verdict == Verdict::kHealthy) << render_text(*s);
  }
}

TEST_F(InstallationStatusTest, ReportsSnapshotHeadMarkerAndTheLastHoursDecisions) {
  auto cfg = config(true);
  // Two hours old, so it counts toward the head but not toward the last hour's decisions.
  std::string chain = qa_.verification(2 * 3600 * kSecond, false);  // before the hour
  chain += qa_.snapshot(50 * kMinute, "unhealthy", "\"CR-CRIT-003\"");
  chain += qa_.verification(30 * kMinute, false);
  chain += qa_.verification(20 * kMinute, true);
  chain += qa_.verification(10 * kMinute, true);
  // The line being written is not read yet.
  write_text(cfg.qa_chain_path, chain + "{\"event_type\":\"qa_environmental_snap");
  auto s = read_status(cfg, kNow);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->last_snapshot.has_value());
  EXPECT_EQ(s->last_snapshot->overall, "unhealthy");
  EXPECT_EQ(s->last_snapshot->active_conditions, std::vector<std::string>{"CR-CRIT-003"});
  EXPECT_EQ(s->last_snapshot->timestamp_ms, kNow - 50 * kMinute);
  ASSERT_TRUE(s->head.has_value());
  // Five complete records; the unfinished sixth line is not counted.
  EXPECT_EQ(s->head->sequence, 5u);
  EXPECT_EQ(s->head->timestamp_ms, kNow - 10 * kMinute);
  EXPECT_TRUE(s->ready_marker_present);
  // The verifications at 30, 20 and 10 minutes are within the hour, and only the one at 30 minutes
  // failed.
  EXPECT_EQ(s->decisions_verified_last_hour, 3u);
  EXPECT_EQ(s->decisions_failed_last_hour, 1u);
  // Stalled wins over the unhealthy snapshot because the newest record is 600 s old, past the 90 s
  // limit, and the marker is present.
  EXPECT_EQ(s->verdict, Verdict::kStalled);  // ten minutes without a record

  auto parsed = json::parse(render_json(*s));
  ASSERT_TRUE(parsed.has_value()) << render_json(*s);
  const json::Value& root = (*parsed)->root();
  EXPECT_EQ(root.string_member("status"), "stalled");
  EXPECT_EQ(root.find("last_hour")->find("decisions_failed")->number_text(), "1");
  EXPECT_EQ(root.find("head")->find("sequence")->number_text(), "5");
  EXPECT_EQ(root.find("last_snapshot")->find("active_conditions")->items()[0].as_string(),
            "CR-CRIT-003");
  std::string text = render_text(*s);
  EXPECT_NE(text.find("telmir: stalled"), std::string::npos) << text;
  EXPECT_NE(text.find("CR-CRIT-003"), std::string::npos) << text;
  EXPECT_NE(text.find("3 decisions verified, 1 failed"), std::string::npos) << text;
}

// With no marker, records 40 minutes old do not stall the verdict, so only the snapshot lookup is
// under test.
TEST_F(InstallationStatusTest, FindsASnapshotFarBackAcrossReadChunks) {
  auto cfg = config(false);
  std::string chain = qa_.snapshot(50 * kMinute, "unhealthy", "\"CR-HIGH-003\"");
  // About 2 MiB of records after it, more than one read's worth.
  std::string padding(400, 'x');
  // 2u << 20 is 2,097,152 bytes of chain.
  while (chain.size() < (2u << 20)) {
    chain += qa_.record("qa_spc_finding", 40 * kMinute,
                        "\"metric_id\":\"SPC-001\",\"window\":\"" + padding + "\",");
  }
  write_text(cfg.qa_chain_path, chain);
  auto s = read_status(cfg, kNow);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->last_snapshot.has_value());
  EXPECT_EQ(s->last_snapshot->active_conditions, std::vector<std::string>{"CR-HIGH-003"});
  // The head must be the last record made, so the end of the file is read as well as the distant
  // snapshot.
  EXPECT_EQ(s->head->sequence, qa_.sequence());
}

TEST_F(InstallationStatusTest, MissingChainCannotBeRead) {
  auto cfg = config(false);
  // The chain file was never created.
  auto s = read_status(cfg, kNow);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("failed to read QA chain " + cfg.qa_chain_path + ": "))
      << s.error();
}

}  // namespace
}  // namespace telmir::status
