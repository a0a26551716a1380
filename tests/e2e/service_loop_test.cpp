// The program as a service against a temporary installation: heartbeats, event cycles caused
// by the proxy and by telmir's own appends, conditions that persist, and stopping from outside.
// Every wait is bounded; the process is killed when a test ends early.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "e2e_helpers.h"
#include "support/process.h"

namespace telmir::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Milliseconds since the epoch of a QA timestamp (YYYY-MM-DDTHH:MM:SS.mmmZ).
std::int64_t timestamp_ms(const json::Record& r) {
  std::string t(r->root().string_member("timestamp_utc").value_or(""));
  std::tm tm{};
  if (t.size() != 24 || ::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + std::stoi(t.substr(20, 3));
}

class ServiceLoop : public ::testing::Test {
 protected:
  void start(Env extra = {}) {
    Env env = inst_->env();
    for (auto& [k, v] : extra) env[k] = v;
    proc_ = std::make_unique<TelmirProcess>(env, std::vector<std::string>{}, inst_->scratch());
    bool ready = proc_->wait_ready(60s);
    ASSERT_TRUE(ready) << "status " << proc_->wait_exit(0ms).value_or(-1) << " out "
                       << proc_->stdout_text() << " err " << proc_->stderr_text();
    // The policy rules and registry share one directory; the chains share another.
    ASSERT_TRUE(proc_->wait_watching(2, 30s)) << proc_->stderr_text();
    startup_records_ = qa().size();
  }
  std::vector<json::Record> qa() { return read_qa_records(inst_->qa_chain_path()); }
  // The records the loop appended after the first run cycle.
  std::vector<json::Record> loop_records() {
    auto all = qa();
    return {all.begin() + static_cast<std::ptrdiff_t>(startup_records_), all.end()};
  }
  bool wait_for(std::function<bool(const std::vector<json::Record>&)> done,
                std::chrono::milliseconds timeout = 15s) {
    return wait_until([&] { return done(loop_records()); }, timeout);
  }
  void expect_still_running() {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(proc_->running()) << proc_->stderr_text();
  }
  std::size_t verifications_of(const std::string& hash) {
    std::size_t n = 0;
    for (const auto& v : of_type(qa(), "qa_decision_verification")) {
      n += v->root().string_member("governance_record_hash") == hash ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<Installation> inst_ = std::make_unique<Installation>();
  std::unique_ptr<TelmirProcess> proc_;
  std::size_t startup_records_ = 0;
};

TEST_F(ServiceLoop, QuietSystemRecordsOneSnapshotPerHeartbeatAndNothingForItsOwnAppends) {
  start({{"ORVANTE_TELMIR_HEARTBEAT_SECONDS", "1"}});
  ASSERT_TRUE(wait_for([](const auto& r) { return r.size() >= 4; }));
  auto records = loop_records();
  for (const auto& r : records) {
    EXPECT_EQ(r->root().string_member("event_type"), "qa_environmental_snapshot");
  }
  // Each heartbeat snapshot notifies the watcher; the event cycle that follows appends nothing,
  // so consecutive snapshots are a whole heartbeat apart.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_GE(timestamp_ms(records[i]) - timestamp_ms(records[i - 1]), 950) << "record " << i;
  }
  expect_still_running();
  expect_qa_chain_verifies(*inst_);
}

TEST_F(ServiceLoop, PolicyRulesChangeIsRecordedByTheNextEventCycleAndTheServiceGoesOn) {
  start();
  write_text(inst_->policy_rules_path(), "{\"rules\": [{\"name\": \"changed\"}]}\n");
  ASSERT_TRUE(wait_for([](const auto& r) { return !r.empty(); })) << proc_->stderr_text();
  auto snapshot = loop_records().front();
  EXPECT_EQ(snapshot->root().string_member("event_type"), "qa_environmental_snapshot");
  EXPECT_EQ(check_status(snapshot, "ENV-001"), "fail");
  EXPECT_TRUE(contains(strings_of(snapshot, "active_conditions"), "CR-CRIT-001"));
  expect_still_running();
}

TEST_F(ServiceLoop, TouchingWatchedFilesWithoutChangingContentRecordsNothing) {
  start();
  ::utime(inst_->policy_rules_path().c_str(), nullptr);
  ::utime(inst_->capability_registry_path().c_str(), nullptr);
  ::utime(inst_->decision_chain_path().c_str(), nullptr);
  write_text(inst_->repo_root() + "/capabilities/README.txt", "unrelated\n");
  write_text(inst_->runtime_dir() + "/LOGS/other.log", "unrelated\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(loop_records().empty()) << event_types(loop_records()).size();
  expect_still_running();
}

TEST_F(ServiceLoop, DecisionsAppendedWhileRunningAreVerifiedOnceEvenWhenWrittenInTwoParts) {
  start();
  std::string hash = inst_->append_decision();
  ASSERT_TRUE(wait_until([&] { return verifications_of(hash) == 1; }, 15s)) << proc_->stderr_text();

  // A record written in two parts: the first half, a pause long enough for cycles to see it,
  // then the rest with its line feed.
  auto spec = inst_->decision_spec();
  spec.request_id = "req-split";
  std::size_t first = inst_->chain().lines().size();
  ASSERT_TRUE(inst_->chain().append(chaingen::make_decision(spec)).has_value());
  std::string line = inst_->chain().text_from(first);
  auto rec = json::parse(line);
  ASSERT_TRUE(rec.has_value());
  std::string split_hash(*(*rec)->root().string_member("record_hash"));
  append_text(inst_->decision_chain_path(), line.substr(0, line.size() / 2));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(proc_->running()) << proc_->stderr_text();
  EXPECT_EQ(verifications_of(split_hash), 0u);
  append_text(inst_->decision_chain_path(), line.substr(line.size() / 2));
  ASSERT_TRUE(wait_until([&] { return verifications_of(split_hash) >= 1; }, 15s))
      << proc_->stderr_text();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(verifications_of(split_hash), 1u);
  for (const auto& v : of_type(qa(), "qa_decision_verification")) {
    if (v->root().string_member("governance_record_hash") == split_hash) {
      EXPECT_TRUE(v->root().find("all_clear")->as_bool()) << "verified whole";
    }
  }
  expect_still_running();
  expect_qa_chain_verifies(*inst_);
}

TEST_F(ServiceLoop, CriticalElementConditionsFoundAtStartupAreRecordedByTheFirstEventCycle) {
  json::Node d = chaingen::make_decision(inst_->decision_spec());
  d.set("license", json::Node("abcdefghijklmnopqrstu.ABCDEFGHIJKLMNOPQRSTU"));
  inst_->append_record(std::move(d));
  start();
  // Nothing that telmir reads changes; the event alone makes the cycle compare against the
  // baseline, which lacks the element condition.
  write_text(inst_->repo_root() + "/capabilities/README.txt", "unrelated\n");
  ASSERT_TRUE(wait_for([](const auto& r) { return !r.empty(); })) << proc_->stderr_text();
  auto snapshot = loop_records().front();
  EXPECT_EQ(snapshot->root().string_member("event_type"), "qa_environmental_snapshot");
  EXPECT_TRUE(contains(strings_of(snapshot, "active_conditions"), "CR-CRIT-002"));
  // From then on the fingerprint is remembered: the next touch appends nothing.
  std::size_t seen = qa().size();
  write_text(inst_->repo_root() + "/capabilities/README.txt", "unrelated again\n");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(qa().size(), seen);
}

TEST_F(ServiceLoop, ARaisedConditionStaysInEveryLaterSnapshot) {
  start({{"ORVANTE_TELMIR_HEARTBEAT_SECONDS", "1"}});
  auto spec = inst_->decision_spec();
  spec.matched_rule = "approved_lookup";  // an override that names no approval
  spec.request_id = "req-override";
  inst_->append_decision(spec);
  ASSERT_TRUE(wait_for([](const auto& r) { return !of_type(r, "qa_condition_detected").empty(); }))
      << proc_->stderr_text();
  auto after_condition = [](const std::vector<json::Record>& r) {
    std::vector<json::Record> out;
    bool seen = false;
    for (const auto& x : r) {
      if (x->root().string_member("event_type") == "qa_condition_detected") seen = true;
      if (seen && x->root().string_member("event_type") == "qa_environmental_snapshot") {
        out.push_back(x);
      }
    }
    return out;
  };
  ASSERT_TRUE(wait_for([&](const auto& r) { return after_condition(r).size() >= 3; }));
  for (const auto& s : after_condition(loop_records())) {
    EXPECT_TRUE(contains(strings_of(s, "active_conditions"), "CR-CRIT-003"));
    EXPECT_EQ(s->root().string_member("overall"), "unhealthy");
  }
}

TEST_F(ServiceLoop, UnwatchableGovernanceDirectoryEndsTheServiceAfterReadiness) {
  const std::string missing_dir = inst_->root() + "/absent/LOGS";
  Env env = inst_->env();
  env["ORVANTE_DECISION_CHAIN_PATH"] = missing_dir + "/decision-chain.jsonl";
  env["ORVANTE_TELMIR_READY_FILE"] = inst_->scratch() + "/ready";

  TelmirProcess service(env, {}, inst_->scratch());
  auto status = service.wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(read_text(inst_->scratch() + "/ready"), "ready\n");
  EXPECT_EQ(service.stdout_text(), "telmir ready\n");
  const std::string expected = "failed to watch governance chain directory " + missing_dir + ": ";
  std::string err = service.stderr_text();
  EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
  EXPECT_GT(err.size(), expected.size() + 1);
  EXPECT_EQ(err.back(), '\n');

  auto once = run_once(env, inst_->scratch());
  EXPECT_EQ(once.status, 0) << once.err;
}

TEST_F(ServiceLoop, APathWithoutDirectoryPartIsNotWatchedAndTheServiceRuns) {
  // A bare file name is resolved against the working directory, which has no watch.
  write_text(inst_->scratch() + "/policy-rules.json", read_text(inst_->policy_rules_path()));
  Env env = inst_->env();
  env["ORVANTE_POLICY_RULES_PATH"] = "policy-rules.json";
  TelmirProcess service(env, {}, inst_->scratch());
  ASSERT_TRUE(service.wait_ready(60s)) << service.stderr_text();
  // The registry's directory and the chains' directory.
  ASSERT_TRUE(service.wait_watching(2, 30s)) << service.stderr_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service.running()) << service.stderr_text();
  EXPECT_EQ(service.stderr_text(), "");
}

TEST_F(ServiceLoop, StopBySignalDuringABurstLeavesOnlyWholeVerifiableRecords) {
  const std::size_t decisions = count_decisions(*inst_);
  start({{"ORVANTE_TELMIR_HEARTBEAT_SECONDS", "1"},
         // Baselines are learned in the middle of the burst.
         {"ORVANTE_TELMIR_SPC_MIN_DECISIONS", std::to_string(decisions + 40)}});
  for (int i = 0; i < 400; ++i) {
    auto spec = inst_->decision_spec();
    spec.request_id = "burst-" + std::to_string(i);
    inst_->append_decision(spec);
    if (i == 200) proc_->send_signal(SIGTERM);
    std::this_thread::sleep_for(1ms);
  }
  auto status = proc_->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_GT(of_type(qa(), "qa_decision_verification").size(), decisions);
  expect_qa_chain_verifies(*inst_);
  if (fs::exists(inst_->spc_baseline_path())) {
    auto parsed = json::parse(read_text(inst_->spc_baseline_path()));
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
  }
  auto key_text = read_text(inst_->qa_key_path());
  EXPECT_EQ(key_text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

}  // namespace
}  // namespace telmir::testing
