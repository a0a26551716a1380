// On an installation, `telmirctl verify` needs no arguments: it finds both chains and both keys
// as telmir does, and accepts everything telmir wrote.

#include "support/installation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/value.h"
#include "run_ctl.h"

namespace telmir::testing {
namespace {

TEST(Installation, VerifiesWhatTelmirWroteWithoutArguments) {
  Installation inst;
  Env env = inst.env();
  ASSERT_EQ(run_once(env, inst.scratch()).status, 0);
  inst.append_decision();
  ASSERT_EQ(run_once(env, inst.scratch()).status, 0);

  CtlResult r = run_ctl({"verify", "--json"}, inst.scratch(), env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < r.out.size();) {
    std::size_t nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto governance = json::parse(lines[0]);
  auto qa = json::parse(lines[1]);
  ASSERT_TRUE(governance && qa);
  EXPECT_EQ((*governance)->root().string_member("chain"), "governance");
  EXPECT_EQ((*governance)->root().find("paths")->items()[0].as_string(),
            inst.decision_chain_path());
  EXPECT_TRUE((*governance)->root().find("signatures_checked")->as_bool());
  EXPECT_EQ((*qa)->root().find("paths")->items()[0].as_string(), inst.qa_chain_path());
  EXPECT_EQ((*qa)->root().find("problems")->number_text(), "0");

  CtlResult key = run_ctl({"key", "public"}, inst.scratch(), env);
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_TRUE(key.out.starts_with("public_key: ")) << key.out;
}

TEST(Installation, GovernanceRecordRewrittenAfterTheAuditIsFound) {
  Installation inst;
  Env env = inst.env();
  ASSERT_EQ(run_once(env, inst.scratch()).status, 0);
  // Cut the governance chain back by its last record: the QA chain audited it.
  std::string text = read_text(inst.decision_chain_path());
  text.pop_back();
  text.resize(text.rfind('\n') + 1);
  write_text(inst.decision_chain_path(), text);
  CtlResult r = run_ctl({"verify", "--quiet"}, inst.scratch(), env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(": witness_missing: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace telmir::testing
