// The governance chain written by an independent implementation of the proxy's format
// verifies record by record, with the verdicts that implementation computed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture/chains.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

const std::string kDir = std::string(TELMIR_TEST_DATA_DIR) + "/interop";

verify::Options interop_options() {
  verify::Options o;
  o.governance_chains = {kDir + "/decision-chain.jsonl"};
  auto seed = key::parse_signing_key(read_text(kDir + "/governance-key.hex"));
  EXPECT_TRUE(seed);
  if (seed) o.governance_public_key = key::public_key_from_seed(*seed);
  o.require_signatures = true;
  o.jobs = 2;
  return o;
}

TEST(InteropChain, EveryRecordVerifiesWithTheProxysKey) {
  // expected.jsonl has a row per record: all hashes recompute and every signature is valid.
  std::size_t rows = file_lines(kDir + "/expected.jsonl").size();
  for (const auto& row : file_lines(kDir + "/expected.jsonl")) {
    EXPECT_NE(row.find("\"signature_valid\": true"), std::string::npos) << row;
  }
  Verdict v = run_verifier(interop_options());
  ASSERT_TRUE(v.report) << v.error;
  EXPECT_TRUE(v.problems.empty()) << v.problems.front().message;
  ASSERT_EQ(v.report->chains.size(), 1u);
  EXPECT_EQ(v.report->chains[0].records, rows);
  EXPECT_FALSE(v.report->chains[0].pending);
}

TEST(InteropChain, AnotherKeyFailsEverySignature) {
  verify::Options o = interop_options();
  o.governance_public_key = fixture_qa_key(9).public_key();
  Verdict v = run_verifier(o);
  ASSERT_TRUE(v.report);
  std::size_t rows = file_lines(kDir + "/expected.jsonl").size();
  ASSERT_EQ(v.problems.size(), rows);
  for (const auto& p : v.problems) EXPECT_EQ(p.reason, verify::Reason::kBadSignature);
}

}  // namespace
}  // namespace telmir::testing
