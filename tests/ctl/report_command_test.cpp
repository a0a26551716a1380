// telmirctl report: where the page goes, and what the exit status says about the chains.

#include <gtest/gtest.h>

#include <filesystem>

#include "run_command.h"
#include "support/installation.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

// Calls `ctl::run_report` inside the test process, not the built binary, so `env` is the only
// configuration source.
CommandRun report(const Env& env, std::vector<std::string> args) {
  return run_command(ctl::run_report, "report", env, args);
}

TEST(ReportCommand, WritesThePageWholeToTheFileOrToStandardOutput) {
  Installation inst;
  ASSERT_EQ(run_once(inst.env(), inst.scratch()).status, 0);
  const std::string file = inst.scratch() + "/out/report.html";
  std::filesystem::create_directories(inst.scratch() + "/out");
  struct Case {
    std::vector<std::string> args;
    bool to_stdout;
  };
  // The four ways to name the output: `-o` with a separate value, `-o` with the value attached,
  // `--output`, and `-` for standard output.
  for (const Case& c : {Case{{"-o", file}, false}, Case{{"-o" + file}, false},
                        Case{{"--output", file}, false}, Case{{"-o", "-"}, true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Removed before each case so that a page left by the previous case cannot satisfy the checks.
    std::filesystem::remove(file);
    auto r = report(inst.env(), c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string page = c.to_stdout ? r.out : read_text(file);
    // `rfind` starting at position 0 only matches at the start, so this checks that the page
    // begins with the doctype.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    EXPECT_NE(page.find("badge ok\">verified"), std::string::npos);
    if (!c.to_stdout) {
      // When the page goes to a file, standard output carries one confirmation line whose byte
      // count equals the file's size.
      EXPECT_EQ(r.out,
                "report written to " + file + " (" + std::to_string(page.size()) + " bytes)\n");
    }
  }
}

TEST(ReportCommand, ExitsWithOneWhenAChainHasProblemsAndTwoWhenItCannotRun) {
  Installation inst;
  ASSERT_EQ(run_once(inst.env(), inst.scratch()).status, 0);
  // A record changed after the fact: the page is still written, with the problem shown.
  std::string chain = read_text(inst.decision_chain_path());
  const auto at = chain.find("\"ALLOW\"");
  ASSERT_NE(at, std::string::npos);
  // Replaces the 7 bytes of `"ALLOW"`, quotes included, with `"DENY"`, altering a record after it
  // was chained. The page is still written, and the status is 1.
  chain.replace(at, 7, "\"DENY\"");
  write_text(inst.decision_chain_path(), chain);
  const std::string file = inst.scratch() + "/report.html";
  auto r = report(inst.env(), {"-o", file});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string page = read_text(file);
  EXPECT_NE(page.find("badge bad\">problems found"), std::string::npos);
  // The problem is reported against the governance chain's path followed by a colon.
  EXPECT_NE(page.find(inst.decision_chain_path() + ":"), std::string::npos);

  auto usage = report(inst.env(), {"extra"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("unexpected argument 'extra'"), std::string::npos) << usage.err;

  Env missing = inst.env();
  missing["ORVANTE_QA_CHAIN_PATH"] = inst.scratch() + "/no-such-chain.jsonl";
  // Even with `--no-verify` the QA chain is read, so a missing file still yields status 2 and a
  // read error.
  auto cannot = report(missing, {"-o", file, "--no-verify"});
  EXPECT_EQ(cannot.status, 2);
  EXPECT_NE(cannot.err.find("failed to read QA chain"), std::string::npos) << cannot.err;
}

}  // namespace
}  // namespace telmir::testing
