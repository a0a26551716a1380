// telmirctl key public: the published text lets the QA chain be verified without the key file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture/chains.h"
#include "key/key.h"
#include "run_ctl.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

// Creates the key file, then checks that `key public` prints exactly the public key and identifier
// lines and that the seed's hex text appears nowhere in the output.
TEST(KeyCommand, PrintsThePublicKeyAndIdentifierButNeverTheSeed) {
  TempDir dir;
  std::string key_path = dir.file("qa.pem");
  auto key = key::ensure_qa_signing_key(key_path);
  ASSERT_TRUE(key);
  CtlResult r = run_ctl({"key", "public", "--qa-key", key_path}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("public_key: {}\nsigning_key_id: {}\n",
                               verify::public_key_hex(key->public_key()), key->key_id()));
  std::string seed_hex;
  // The first 32 bytes of the secret key as lowercase two-digit hex, which is the form a leaked
  // seed would take in the output.
  for (std::uint8_t b : key->secret_key().first(32)) seed_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(r.out.find(seed_hex), std::string::npos);

  CtlResult j = run_ctl({"key", "public", "--qa-key", key_path, "--json"}, dir.path());
  // The JSON form is one object on one line; the doubled braces are fmt escapes for literal
  // braces.
  EXPECT_EQ(j.out, fmt::format("{{\"public_key\":\"{}\",\"signing_key_id\":\"{}\"}}\n",
                               verify::public_key_hex(key->public_key()), key->key_id()));
}

TEST(KeyCommand, ThePublishedTextVerifiesTheChainWhereTheKeyFileIsNot) {
  TempDir host;
  // The chain and the published text go to `elsewhere`, so the key file in `host` is not in the
  // directory the verifier runs in.
  TempDir elsewhere;
  std::string key_path = host.file("qa.pem");
  auto key = key::ensure_qa_signing_key(key_path);
  ASSERT_TRUE(key);
  QaFixtureWriter qa(elsewhere.file("qa-chain.jsonl"), *key);
  qa.snapshot();
  qa.spc_finding();
  CtlResult published = run_ctl({"key", "public", "--qa-key", key_path}, host.path());
  ASSERT_EQ(published.status, 0);
  // The whole printed text, both lines, is written to a file, and `--qa-public-key` is then given
  // that file name instead of hex.
  write_text(elsewhere.file("qa-public-key.txt"), published.out);

  CtlResult r =
      run_ctl({"verify", "--qa-chain", "qa-chain.jsonl", "--qa-public-key", "qa-public-key.txt"},
              elsewhere.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A different fixture key gives 1, problems found, not 2: a valid but wrong key is a
  // verification result, not a usage error.
  CtlResult other = run_ctl({"verify", "--qa-chain", "qa-chain.jsonl", "--qa-public-key",
                             verify::public_key_hex(fixture_qa_key(5).public_key())},
                            elsewhere.path());
  EXPECT_EQ(other.status, 1);
}

}  // namespace
}  // namespace telmir::testing
