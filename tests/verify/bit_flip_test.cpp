// Every single-bit change of a written chain must be noticed on the line that holds it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "fixture/chains.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

// Byte ranges that the format leaves unprotected, with the reason.
struct Unprotected {
  std::size_t begin;
  std::size_t end;
};

// The value of `key` (a string) in each line of `text`: the ranges of its characters.
std::vector<Unprotected> string_values(const std::string& text, std::string_view key) {
  std::vector<Unprotected> out;
  std::string needle = fmt::format("\"{}\":\"", key);
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    std::size_t begin = at + needle.size();
    out.push_back({begin, text.find('"', begin)});
  }
  return out;
}

std::uint64_t line_of(const std::string& text, std::size_t offset) {
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

void flip_byte(const std::string& path, std::size_t offset, std::uint8_t value) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// Flips each bit of each byte of `path` in turn; every flip outside `unprotected` must give a
// problem on the line holding the byte (or leave that line pending, for the final line feed).
void every_flip_is_noticed(const std::string& path, const verify::Options& options,
                           const std::vector<Unprotected>& unprotected) {
  const std::string text = read_text(path);
  std::size_t checked = 0;
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    bool exempt = std::ranges::any_of(
        unprotected, [&](const Unprotected& u) { return offset >= u.begin && offset < u.end; });
    if (exempt) continue;
    const std::uint64_t line = line_of(text, offset);
    const auto original = static_cast<std::uint8_t>(text[offset]);
    for (int bit = 0; bit < 8; ++bit) {
      flip_byte(path, offset, static_cast<std::uint8_t>(original ^ (1u << bit)));
      Verdict v = run_verifier(options);
      ASSERT_TRUE(v.report) << v.error;
      bool noticed = std::ranges::any_of(
          v.problems, [&](const verify::Problem& p) { return p.path == path && p.line == line; });
      for (const auto& chain : v.report->chains) {
        if (chain.pending && chain.pending->path == path && chain.pending->line == line) {
          noticed = true;
        }
      }
      ++checked;
      if (!noticed) {
        ADD_FAILURE() << fmt::format("flip of bit {} at offset {} (line {}, byte '{}') unnoticed",
                                     bit, offset, line, text[offset]);
        flip_byte(path, offset, original);
        return;
      }
    }
    flip_byte(path, offset, original);
  }
  EXPECT_GT(checked, 8 * text.size() / 2);
}

TEST(BitFlips, EveryFlipInTheQaChainIsNoticedOnItsLine) {
  TempDir dir;
  std::string qa_path = dir.file("qa-chain.jsonl");
  QaFixtureWriter qa(qa_path, fixture_qa_key());
  qa.snapshot();
  qa.verification("sha256:" + std::string(64, 'c'));
  qa.spc_finding();
  qa.backlog_warning();
  verify::Options options;
  options.qa_chain = qa_path;
  options.qa_public_key = fixture_qa_key().public_key();
  // A QA line is its canonical form, wholly covered by its hash and signature, and its key
  // identifier is compared with the verifying key's: no byte is left unprotected.
  every_flip_is_noticed(qa_path, options, {});
}

TEST(BitFlips, EveryFlipInTheGovernanceChainIsNoticedOnItsLine) {
  TempDir dir;
  chaingen::ChainBuilder gov(fixture_governance_signer());
  ASSERT_TRUE(gov.append(chaingen::make_approval("appr-1", "alice", "2026-03-01T08:00:00Z")));
  chaingen::DecisionSpec d;
  d.approval_event_id = "appr-1";
  d.matched_rule = "approved_lookup";
  ASSERT_TRUE(gov.append(chaingen::make_decision(d)));
  ASSERT_TRUE(
      gov.append(chaingen::make_config_change("classifier_reload", "2026-03-01T09:00:00Z")));
  std::string path = dir.file("decision-chain.jsonl");
  ASSERT_TRUE(gov.write_file(path));
  FixtureChains keys;
  keys.governance_path = path;
  verify::Options options = fixture_options(keys);
  options.qa_chain.reset();
  options.governance_chains = {path};
  // The proxy's format leaves `signing_key_id` out of both the record hash and the signature:
  // its value can change unnoticed. Everything else is hashed (the record hash preimage nulls
  // only record_hash, signature and signing_key_id), and record_hash and signature are checked.
  every_flip_is_noticed(path, options, string_values(read_text(path), "signing_key_id"));
}

}  // namespace
}  // namespace telmir::testing
