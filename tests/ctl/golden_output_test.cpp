// The text and JSON output for one damaged pair of chains, byte for byte, and the same bytes
// whatever the number of threads. TELMIR_UPDATE_GOLDEN=1 rewrites the golden files.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture/chains.h"
#include "run_ctl.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

const std::string kGolden = TELMIR_CTL_GOLDEN_DIR;

// QA record 4 deleted, a QA line that is not canonical, a governance decision never audited
// and a last governance line still being written.
void write_damaged_chains(const std::string& dir) {
  FixtureChains chains = write_fixture_chains(dir, 1);
  auto lines = file_lines(chains.qa_path);
  lines.erase(lines.begin() + 2);
  lines[3].insert(1, " ");
  write_lines(chains.qa_path, lines);
  append_text(chains.governance_path, "{\"event_type\":\"proxy_sto");
}

std::vector<std::string> arguments(std::string_view format, unsigned jobs) {
  auto options = fixture_options(FixtureChains{});
  std::vector<std::string> args = {"verify",
                                   "--qa-chain",
                                   "qa-chain.jsonl",
                                   "--qa-public-key",
                                   verify::public_key_hex(*options.qa_public_key),
                                   "--governance-chain",
                                   "decision-chain.jsonl",
                                   "--governance-public-key",
                                   verify::public_key_hex(*options.governance_public_key),
                                   "--jobs",
                                   std::to_string(jobs)};
  if (!format.empty()) args.emplace_back(format);
  return args;
}

void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = kGolden + "/" + name;
  if (std::getenv("TELMIR_UPDATE_GOLDEN") != nullptr) write_text(path, actual);
  EXPECT_EQ(actual, read_text(path)) << "golden file " << path;
}

TEST(GoldenOutput, TextAndJsonForADamagedChainAreStableForAnyNumberOfThreads) {
  TempDir dir;
  write_damaged_chains(dir.path());
  for (auto [format, golden] :
       {std::pair{"", "verify-damaged.txt"}, std::pair{"--json", "verify-damaged.jsonl"}}) {
    CtlResult first = run_ctl(arguments(format, 1), dir.path());
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(first.err, "");
    expect_golden(golden, first.out);
    for (unsigned jobs : {2u, 7u}) {
      CtlResult again = run_ctl(arguments(format, jobs), dir.path());
      EXPECT_EQ(again.out, first.out) << "jobs " << jobs;
    }
  }
}

}  // namespace
}  // namespace telmir::testing
