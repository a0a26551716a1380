// telmirctl baseline: suggestions hold the history they came from, and a file written by set
// or apply is telmir's own format with only the limits changed, never written over a file that
// changed in the meantime.

#include <gtest/gtest.h>

#include <cmath>

#include "json/number.h"
#include "run_command.h"
#include "spc/spc.h"
#include "spc/tuning.h"
#include "support/installation.h"
#include "support/qa_chain_file.h"

namespace telmir::testing {
namespace {

CommandRun baseline(const Env& env, std::vector<std::string> args) {
  // Runs ctl::run_baseline under the command name "baseline" and captures its status, stdout and
  // stderr.
  return run_command(ctl::run_baseline, "baseline", env, args);
}

std::vector<json::Record> chain_decisions(Installation& inst) {
  // Keeps only chain records that parse and whose policy_decision is ALLOW or DENY. Any other
  // record, and any unparsable line, is dropped.
  std::vector<json::Record> out;
  for (const std::string& line : inst.chain().lines()) {
    auto r = json::parse(line);
    if (!r) continue;
    auto d = (*r)->root().string_member("policy_decision");
    if (d == "ALLOW" || d == "DENY") out.push_back(*r);
  }
  return out;
}

// The metric values after each decision, recomputed over every prefix (the slow way).
std::vector<spc::SpcMetricValues> recomputed_path(const std::vector<json::Record>& decisions) {
  // Entry i - 1 holds the metrics over the first i decisions. This is quadratic, since every
  // prefix is computed from scratch.
  std::vector<spc::SpcMetricValues> path;
  for (std::size_t i = 1; i <= decisions.size(); ++i) {
    path.push_back(spc::metric_values(
        spc::compute_spc_metrics(std::span<const json::Record>(decisions.data(), i))));
  }
  return path;
}

// An installation whose decisions follow a known pattern: ALLOW, DENY, DENY repeated, so the
// ALLOW rate swings between 1/3 and 1 and settles towards 1/3.
struct PatternInstallation {
  Installation inst{InstallationOptions{.generated_records = 0}};
  Env env;
  // Decision i is ALLOW only when i % 3 == 0, and the tool alternates between the two names.
  // Latency is 10 + (i * 7) % 13, which stays between 10 and 22; for example, i = 2 gives 10 + 1 =
  // 11. Each request id is unique.
  explicit PatternInstallation(std::size_t decisions) {
    for (std::size_t i = 0; i < decisions; ++i) {
      chaingen::DecisionSpec spec = inst.decision_spec();
      spec.policy_decision = i % 3 == 0 ? "ALLOW" : "DENY";
      spec.tool = i % 2 == 0 ? "read_file" : "list_dir";
      spec.latency_ms = std::to_string(10 + (i * 7) % 13);
      spec.request_id = "req-" + std::to_string(i);
      inst.append_decision(spec);
    }
    // The environment is taken after the decisions are appended. The SPC minimum is set to 6,
    // which sets where the default stretch starts.
    env = inst.env();
    env["ORVANTE_TELMIR_SPC_MIN_DECISIONS"] = "6";
  }
};

TEST(BaselineSuggest, LimitsHoldEveryValueOfTheHistoryTheyCameFrom) {
  PatternInstallation p(40);
  const auto decisions = chain_decisions(p.inst);
  ASSERT_EQ(decisions.size(), 40u);
  const auto slow = recomputed_path(decisions);
  // The streaming path equals the recomputation over every prefix, bit for bit.
  const auto fast = spc::metric_path(decisions);
  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t i = 0; i < slow.size(); ++i) {
    for (std::size_t m = 0; m < spc::kMetricCount; ++m) {
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately.
      EXPECT_EQ(std::signbit(fast[i][m]), std::signbit(slow[i][m]));
      EXPECT_EQ(fast[i][m], slow[i][m]) << "decision " << i << " metric " << m;
    }
  }

  struct Case {
    std::vector<std::string> args;
    // With the default settings the stretch starts after the 6-decision minimum. "--over 10" keeps
    // the last 10 of 40 decisions (first = 30). "--over 1000" exceeds the history and covers it
    // all, starting at 0 rather than at the minimum.
    std::size_t first;  // first decision of the stretch, 0-based
    double margin;
  };
  for (const Case& c :
       {Case{{}, 6, 0.10}, Case{{"--over", "10"}, 30, 0.10}, Case{{"--over", "1000"}, 0, 0.10},
        Case{{"--margin", "0"}, 6, 0.0}, Case{{"--margin", "25%"}, 6, 0.25}}) {
    std::vector<std::string> args = {"suggest", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = baseline(p.env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json::Record> lines;
    std::size_t pos = 0;
    // Splits stdout on newlines. A final piece without a newline is not collected.
    for (std::size_t nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      auto parsed = json::parse(r.out.substr(pos, nl - pos));
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      lines.push_back(*parsed);
    }
    // One line per metric in metric order, plus one more line that is not inspected here.
    ASSERT_EQ(lines.size(), spc::kMetricCount + 1);
    for (std::size_t m = 0; m < spc::kMetricCount; ++m) {
      const json::Value& s = lines[m]->root();
      const std::string id(s.string_member("metric_id").value_or(""));
      SCOPED_TRACE(id);
      double lo = INFINITY, hi = -INFINITY;
      for (std::size_t i = c.first; i < slow.size(); ++i) {
        lo = std::min(lo, slow[i][m]);
        hi = std::max(hi, slow[i][m]);
      }
      EXPECT_EQ(*json::parse_double(s.find("low")->number_text()), lo);
      EXPECT_EQ(*json::parse_double(s.find("high")->number_text()), hi);
      // Metrics that grow with the number of decisions get no control limits: ucl is null and they
      // are skipped.
      if (spc::grows_with_decisions(id)) {
        EXPECT_TRUE(s.find("grows_with_decisions")->as_bool());
        EXPECT_TRUE(s.find("ucl")->is_null());
        continue;
      }
      const double ucl = *json::parse_double(s.find("ucl")->number_text());
      const double lcl = *json::parse_double(s.find("lcl")->number_text());
      EXPECT_GT(ucl, lcl) << "never zero width";
      // ucl sits above hi by margin times the range. For example, lo = 0.3, hi = 1 and margin 0.1
      // give ucl = 1.07. When hi == lo the band is widened anyway, so the tolerance is loosened by
      // |hi| + 1.
      EXPECT_NEAR(ucl - hi, c.margin * (hi - lo), 1e-12 + (hi == lo ? std::fabs(hi) + 1 : 0));
      EXPECT_EQ(s.find("findings")->number_text(), "0");
      // Every value of the stretch is in control under the suggestion.
      for (std::size_t i = c.first; i < slow.size(); ++i) {
        EXPECT_FALSE(slow[i][m] > ucl || slow[i][m] < lcl) << "decision " << i;
      }
    }
  }
}

TEST(BaselineSuggest, AConstantMetricStillGetsRoomOnBothSides) {
  // Includes 0.0 and -0.0, so zero is tested with both signs.
  for (double v : {0.0, -0.0, 1.0, 250.0}) {
    std::vector<spc::SpcMetricValues> path(5);
    for (auto& values : path) values.fill(v);
    for (double margin : {0.1, 0.0}) {
      const auto s =
          spc::suggest_limits(path, {.over = std::nullopt, .min_decisions = 1, .margin = margin});
      SCOPED_TRACE(::testing::Message() << v << " margin " << margin);
      EXPECT_LT(s[0].lcl, v);
      EXPECT_GT(s[0].ucl, v);
      EXPECT_EQ(s[0].findings, 0u);
    }
  }
}

class BaselineFileTest : public ::testing::Test {
 protected:
  // One run over the 24-decision pattern makes telmir learn a baseline file. Its text and parsed
  // form are kept so each test can compare against them.
  void SetUp() override {
    ASSERT_EQ(run_once(p_.env, p_.inst.scratch()).status, 0);
    original_ = read_text(p_.inst.spc_baseline_path());
    auto parsed = spc::parse_baselines(original_);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), spc::kMetricCount);
    learned_ = *parsed;
  }
  PatternInstallation p_{24};
  std::string original_;
  spc::SpcBaselines learned_;
};

TEST_F(BaselineFileTest, SetChangesOnlyTheLimitsAndTelmirLoadsTheFileAsWritten) {
  auto r = baseline(p_.env, {"set", "SPC-001", "--ucl", "0.9", "--lcl", "0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("restart"), std::string::npos) << r.out;
  const std::string written = read_text(p_.inst.spc_baseline_path());
  spc::SpcBaselines expected = learned_;
  // Only ucl and lcl change. Every other field and the key order must come out as telmir's
  // renderer writes them.
  expected["SPC-001"].ucl = 0.9;
  expected["SPC-001"].lcl = 0.1;
  // telmir's own serialiser, byte for byte.
  EXPECT_EQ(written, spc::render_baselines(expected));

  // telmir loads it as it stands: the ALLOW rate stays inside its new limits, so it has no
  // finding in the next cycle, while the zero-width throughput still has one per decision; and
  // the file is left untouched.
  const std::size_t before = read_qa_records(p_.inst.qa_chain_path()).size();
  ASSERT_EQ(run_once(p_.env, p_.inst.scratch()).status, 0);
  EXPECT_EQ(read_text(p_.inst.spc_baseline_path()), written);
  const auto qa = read_qa_records(p_.inst.qa_chain_path());
  std::size_t allow_rate = 0, throughput = 0;
  // Only QA records added by this second run are counted.
  for (std::size_t i = before; i < qa.size(); ++i) {
    const auto id = qa[i]->root().string_member("metric_id");
    if (id == "SPC-001") ++allow_rate;
    if (id == "SPC-005") ++throughput;
  }
  EXPECT_EQ(allow_rate, 0u);
  EXPECT_EQ(throughput, 24u);
}

TEST_F(BaselineFileTest, ApplyWritesEverySuggestionButLeavesGrowingCountsAlone) {
  auto r = baseline(p_.env, {"apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto after = spc::parse_baselines(read_text(p_.inst.spc_baseline_path()));
  ASSERT_TRUE(after.has_value());
  for (const auto& [id, b] : *after) {
    SCOPED_TRACE(id);
    const spc::SpcBaseline& old = learned_.at(id);
    EXPECT_EQ(b.center_line, old.center_line);
    EXPECT_EQ(b.samples, old.samples);
    EXPECT_EQ(b.metric_name, old.metric_name);
    EXPECT_EQ(b.window, old.window);
    if (spc::grows_with_decisions(id)) {
      // Baselines for growing counts are left exactly as learned. Every other baseline gets a band
      // of nonzero width.
      EXPECT_EQ(b, old);
    } else {
      EXPECT_LT(b.lcl, b.ucl);
    }
  }
}

TEST_F(BaselineFileTest, RefusesToWriteOverAFileThatChangedSinceItWasRead) {
  // The read result records what was read, and replace_baseline_file later checks the file still
  // matches before writing.
  auto read = spc::read_baseline_file(p_.inst.spc_baseline_path());
  ASSERT_TRUE(read.has_value()) << read.error();
  spc::SpcBaselines updated = read->baselines;
  ASSERT_TRUE(spc::set_limits(updated, "SPC-001", 1.0, 0.0).has_value());
  // Someone (telmir learning anew, another operator) writes the file meanwhile.
  const std::string theirs = original_ + " ";
  write_text(p_.inst.spc_baseline_path(), theirs);
  auto written = spc::replace_baseline_file(*read, updated);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "SPC baseline file " + p_.inst.spc_baseline_path() +
                                 " changed since it was read; nothing written");
  // On refusal the other writer's bytes are kept as they are.
  EXPECT_EQ(read_text(p_.inst.spc_baseline_path()), theirs);
}

TEST_F(BaselineFileTest, RefusesLimitsItCannotWrite) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Each bad invocation exits with status 2, reports its reason on stderr and leaves the baseline
  // file byte for byte as it was.
  for (const Case& c : std::vector<Case>{
           {{"set", "SPC-009", "--ucl", "1", "--lcl", "0"}, 2, "no baseline for SPC-009"},
           {{"set", "SPC-001", "--ucl", "0.1", "--lcl", "0.9"}, 2, "ucl 0.1 is below lcl 0.9"},
           {{"set", "SPC-001", "--ucl", "nan", "--lcl", "0"}, 2, "finite number"},
           {{"set", "SPC-001", "--ucl", "1"}, 2, "--ucl X and --lcl Y"},
           {{"suggest", "--margin", "-5%"}, 2, "must not be negative"},
           {{"suggest", "--over", "0"}, 2, "positive count"},
           {{"frobnicate"}, 2, "unknown subcommand"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = baseline(p_.env, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_text(p_.inst.spc_baseline_path()), original_);
  }
}

TEST_F(BaselineFileTest, ShowListsEachBaselineWithItsCurrentValueAndRecordedFindings) {
  auto r = baseline(p_.env, {"show", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto qa = read_qa_records(p_.inst.qa_chain_path());
  for (std::string_view id : spc::spc_metric_ids()) {
    std::size_t findings = 0;
    for (const auto& f : of_type(qa, "qa_spc_finding")) {
      // Counts only qa_spc_finding records whose metric_id matches this metric.
      findings += f->root().string_member("metric_id") == id ? 1 : 0;
    }
    // The metric's line is found by its exact opening, which requires metric_id to be the first
    // key.
    const auto line_start = r.out.find("{\"metric_id\":\"" + std::string(id) + "\"");
    ASSERT_NE(line_start, std::string::npos) << r.out;
    const std::string line = r.out.substr(line_start, r.out.find('\n', line_start) - line_start);
    // The trailing comma stops a count such as 2 from matching the start of a longer number such
    // as 24.
    EXPECT_NE(line.find("\"findings\":" + std::to_string(findings) + ","), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"samples\":24"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace telmir::testing
