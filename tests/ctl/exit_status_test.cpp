// telmirctl's exit statuses: 0 all verified, 1 problems found, 2 it could not run, with a
// one-line message on standard error.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture/chains.h"
#include "run_ctl.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

// One command line and the exit status it must give; `name` goes to SCOPED_TRACE, so a failed
// expectation names the case it came from.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
};

class ExitStatus : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets fresh fixture chains in its own temporary directory,
  // the hex text of both public keys, and a `damaged.jsonl` copy of the QA chain with its fourth
  // line removed.
  void SetUp() override {
    chains_ = write_fixture_chains(dir_.path());
    qa_key_ = verify::public_key_hex(fixture_qa_key().public_key());
    auto o = fixture_options(chains_);
    governance_key_ = verify::public_key_hex(*o.governance_public_key);
    auto lines = file_lines(chains_.qa_path);
    lines.erase(lines.begin() + 3);
    write_lines(dir_.file("damaged.jsonl"), lines);
    damaged_offset_ = lines[0].size() + lines[1].size() + lines[2].size() + 3;
  }
  std::size_t damaged_offset() const { return damaged_offset_; }

  // Full `verify` arguments for both chains. Only the QA chain file varies, and it is a name
  // relative to the working directory `run_ctl` is given.
  std::vector<std::string> chains(std::string qa = "qa-chain.jsonl") const {
    return {"verify",
            "--qa-chain",
            qa,
            "--qa-public-key",
            qa_key_,
            "--governance-chain",
            "decision-chain.jsonl",
            "--governance-public-key",
            governance_key_};
  }
  // `base` is taken by value, so the list `chains()` returned is extended in place and handed
  // back.
  std::vector<std::string> with(std::vector<std::string> base,
                                std::vector<std::string> more) const {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  }

  TempDir dir_;
  FixtureChains chains_;
  std::string qa_key_;
  std::string governance_key_;
  std::size_t damaged_offset_ = 0;
};

TEST_F(ExitStatus, ZeroWhenVerifiedOneWithProblemsTwoWhenItCannotRun) {
  const std::vector<Case> cases = {
      {"intact chains", chains(), 0},
      {"a damaged QA chain", chains("damaged.jsonl"), 1},
      {"a QA chain that is not there", chains("missing.jsonl"), 2},
      {"a QA public key that is not one",
       {"verify", "--qa-chain", "qa-chain.jsonl", "--qa-public-key", "beef"},
       2},
      {"a QA key file that is not there",
       {"verify", "--qa-chain", "qa-chain.jsonl", "--qa-key", "no-such-key"},
       2},
      {"no command", {}, 2},
      {"an unknown command", {"frobnicate"}, 2},
      {"an unknown option", with(chains(), {"--fast"}), 2},
      {"an option without its value", with(chains(), {"--jobs"}), 2},
      {"no threads", with(chains(), {"--jobs", "0"}), 2},
      {"a malformed head", with(chains(), {"--expect-head", "7"}), 2},
      {"json and quiet together", with(chains(), {"--json", "--quiet"}), 2},
      {"a stray operand", with(chains(), {"extra"}), 2},
      {"help for an unknown command", {"help", "frobnicate"}, 2},
      {"a key command without its subcommand", {"key"}, 2},
      {"help", {"--help"}, 0},
      {"help for verify", {"help", "verify"}, 0},
      {"verify's own help", {"verify", "--help"}, 0},
      {"the version", {"--version"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CtlResult r = run_ctl(c.args, dir_.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // Exit status 2 must print nothing on standard output and exactly one line on standard error.
    // The first newline being the last character rules out both an unterminated message and a
    // second line.
    if (c.status == 2) {
      EXPECT_TRUE(r.out.empty()) << r.out;
      ASSERT_FALSE(r.err.empty());
      EXPECT_TRUE(r.err.starts_with("telmirctl")) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      // Statuses 0 and 1 leave standard error empty, including help and the version, which
      // therefore go to standard output.
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
  }
}

TEST_F(ExitStatus, QuietPrintsOnlyTheProblems) {
  CtlResult clean = run_ctl(with(chains(), {"--quiet"}), dir_.path());
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "");
  CtlResult damaged = run_ctl(with(chains("damaged.jsonl"), {"--quiet"}), dir_.path());
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(
      damaged.out,
      fmt::format("damaged.jsonl:4: offset {}: sequence_gap: expected sequence 4, found 5\n"
                  "damaged.jsonl:4: offset {}: broken_link: expected prev_record_hash {}, "
                  "found {}\n",
                  damaged_offset(), damaged_offset(), chains_.qa_hashes[2], chains_.qa_hashes[3]));
}

}  // namespace
}  // namespace telmir::testing
