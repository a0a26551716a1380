// The shared option parser and the installation's paths with the path options applied.

#include "ctl/options.h"

#include <gtest/gtest.h>

namespace telmir::ctl {
namespace {

// One option of each arity: a repeatable option keeps every value, a value option keeps one, and a
// flag takes none.
constexpr OptionSpec kSpecs[] = {
    {"segment", Arity::kRepeatable, "PATH", ""},
    {"jobs", Arity::kValue, "N", ""},
    {"quiet", Arity::kFlag, "", ""},
};

Result<ParsedOptions> parse(std::vector<std::string_view> args) {
  return parse_options(kSpecs, args);
}

TEST(Options, RepeatedValuesKeepTheirOrderAndSingleValuesTheLast) {
  // Mixes `--name value` with `--name=value` and puts an operand before `--quiet`, so an operand
  // does not end option parsing.
  auto p = parse({"--segment", "a", "--jobs=2", "--segment=b", "--jobs", "3", "op", "--quiet"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->values("segment"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->value("jobs"), "3");
  EXPECT_TRUE(p->has("quiet"));
  EXPECT_EQ(p->operands(), (std::vector<std::string>{"op"}));
  // `--` ends option parsing: a following word that looks like an option becomes an operand.
  auto ended = parse({"--", "--quiet"});
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has("quiet"));
  EXPECT_EQ(ended->operands(), (std::vector<std::string>{"--quiet"}));
}

TEST(Options, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Each usage error names the option as written. The missing-value message also shows the spec's
  // value name, `N` for `--jobs`.
  for (const Case& c : std::vector<Case>{
           {{"--fast"}, "unknown option '--fast'"},
           {{"-x"}, "unknown option '-x'"},
           {{"--jobs"}, "option '--jobs' needs a value (N)"},
           {{"--quiet=yes"}, "option '--quiet' takes no value"},
       }) {
    auto p = parse(c.args);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.message);
  }
}

TEST(Options, PathsComeFromTheConfigurationThenFromThePathOptions) {
  // Stands in for the environment: only these two variables are set, and every other name reads as
  // unset.
  config::EnvSource env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ORVANTE_RUNTIME_DIR") return "/srv/rt";
    if (name == "ORVANTE_SIGNING_KEY_PATH") return "/srv/gov.hex";
    return std::nullopt;
  };
  std::vector<std::string_view> none;
  // With no options, both chain paths come from the runtime directory plus `LOGS/`, and the
  // governance key path comes from its variable.
  auto plain = resolve_paths(*parse_options(path_options(), none), env, stderr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->config.qa_chain_path, "/srv/rt/LOGS/qa-chain.jsonl");
  EXPECT_EQ(plain->governance_chains,
            (std::vector<std::string>{"/srv/rt/LOGS/decision-chain.jsonl"}));
  EXPECT_EQ(plain->config.signing_key_path, "/srv/gov.hex");

  // `--governance-chain` is given twice. All values stay in order in `governance_chains`, while
  // `decision_chain_path` takes the last one, `g`.
  std::vector<std::string_view> args = {"--qa-chain",         "q",  "--governance-chain", "g.1",
                                        "--governance-chain", "g",  "--qa-key",           "k",
                                        "--qa-public-key",    "ab", "--governance-key",   "gk"};
  auto overridden = resolve_paths(*parse_options(path_options(), args), env, stderr);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->config.qa_chain_path, "q");
  EXPECT_EQ(overridden->governance_chains, (std::vector<std::string>{"g.1", "g"}));
  EXPECT_EQ(overridden->config.decision_chain_path, "g");
  EXPECT_EQ(overridden->config.qa_signing_key_path, "k");
  EXPECT_EQ(overridden->qa_public_key, "ab");
  // `--governance-key` replaces the key path that came from the environment.
  EXPECT_EQ(overridden->config.signing_key_path, "gk");
}

}  // namespace
}  // namespace telmir::ctl
