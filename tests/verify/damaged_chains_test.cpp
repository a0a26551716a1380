// Chains damaged in the ways that matter, each with the problems it must produce and where.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture/chains.h"
#include "support/temp_dir.h"

namespace telmir::testing {
namespace {

using verify::ChainKind;
using verify::Reason;

struct Expected {
  ChainKind chain;
  std::uint64_t line;
  Reason reason;
  // Defaulted equality lets whole lists be compared in order with EXPECT_EQ.
  friend bool operator==(const Expected&, const Expected&) = default;
};

// Prints each entry as chain:line:reason, so a failing comparison shows what was actually
// reported.
std::string describe(const std::vector<Expected>& list) {
  std::string out;
  for (const auto& e : list) {
    out += fmt::format("{}:{}:{} ", verify::chain_name(e.chain), e.line,
                       verify::reason_code(e.reason));
  }
  return out;
}

// Keeps the verifier's problem order, so the comparison also checks the order of problems.
std::vector<Expected> found(const Verdict& v) {
  std::vector<Expected> out;
  for (const auto& p : v.problems) out.push_back({p.chain, p.line, p.reason});
  return out;
}

struct Case {
  std::string name;
  // Damages the written chains (and may change the request).
  std::function<void(const FixtureChains&, verify::Options&)> damage;
  std::vector<Expected> expected;
};

constexpr ChainKind kQa = ChainKind::kQa;
constexpr ChainKind kGov = ChainKind::kGovernance;

// Rewrites the whole file from the edited line list.
void edit_lines(const std::string& path,
                const std::function<void(std::vector<std::string>&)>& edit) {
  auto lines = file_lines(path);
  edit(lines);
  write_lines(path, lines);
}

std::vector<Case> cases() {
  return {
      {"IntactChainsHaveNoProblems", [](const FixtureChains&, verify::Options&) {}, {}},
      {"QaRecordDeletedInTheMiddle",
       [](const FixtureChains& c, verify::Options&) {
         edit_lines(c.qa_path, [](auto& l) { l.erase(l.begin() + 3); });
       },
       // Q4 (the SPC finding) is gone: Q5 on line 4 neither numbers nor links on from Q3.
       {{kQa, 4, Reason::kSequenceGap}, {kQa, 4, Reason::kBrokenLink}}},
      {"TwoQaRecordsSwapped",
       [](const FixtureChains& c, verify::Options&) {
         edit_lines(c.qa_path, [](auto& l) { std::swap(l[2], l[3]); });
       },
       {{kQa, 3, Reason::kSequenceGap},
        {kQa, 3, Reason::kBrokenLink},
        {kQa, 4, Reason::kSequenceGap},
        {kQa, 4, Reason::kBrokenLink},
        {kQa, 5, Reason::kSequenceGap},
        {kQa, 5, Reason::kBrokenLink}}},
      {"QaRecordDuplicated",
       [](const FixtureChains& c, verify::Options&) {
         edit_lines(c.qa_path, [](auto& l) { l.insert(l.begin() + 3, l[2]); });
       },
       // The copy is reported once; the chain goes on from the original.
       {{kQa, 4, Reason::kDuplicateRecord}}},
      {"QaRecordInsertedWithAnotherKeysValidSignature",
       [](const FixtureChains& c, verify::Options&) {
         TempDir scratch;
         QaFixtureWriter other(scratch.file("other.jsonl"), fixture_qa_key(2), c.qa_hashes[2], 4);
         other.spc_finding("SPC-007");
         auto inserted = file_lines(scratch.file("other.jsonl"));
         edit_lines(c.qa_path, [&](auto& l) { l.insert(l.begin() + 3, inserted[0]); });
       },
       {{kQa, 4, Reason::kKeyIdMismatch},
        {kQa, 4, Reason::kBadSignature},
        {kQa, 5, Reason::kSequenceGap},
        {kQa, 5, Reason::kBrokenLink}}},
      {"QaChainCutBackAndResignedIsCaughtByThePinnedHead",
       [](const FixtureChains& c, verify::Options& o) {
         edit_lines(c.qa_path, [](auto& l) { l.resize(4); });
         QaFixtureWriter again(c.qa_path, fixture_qa_key(), c.qa_hashes[3], 5);
         again.spc_finding("SPC-002");
         again.spc_finding("SPC-003");
         again.spc_finding("SPC-004");
         o.expect_head = verify::Head{7, c.qa_hashes[6]};
       },
       {{kQa, 7, Reason::kHeadMismatch}}},
      {"QaChainCutShorterThanThePinnedHead",
       [](const FixtureChains& c, verify::Options& o) {
         edit_lines(c.qa_path, [](auto& l) { l.resize(5); });
         o.expect_head = verify::Head{7, c.qa_hashes[6]};
       },
       {{kQa, 5, Reason::kHeadMismatch}}},
      {"QaSegmentAfterThePinnedHeadVerifies",
       [](const FixtureChains& c, verify::Options& o) {
         // The file now starts at Q4; pinning Q3's sequence and hash lets the segment be checked
         // as its continuation.
         edit_lines(c.qa_path, [](auto& l) { l.erase(l.begin(), l.begin() + 3); });
         o.expect_head = verify::Head{3, c.qa_hashes[2]};
       },
       {}},
      {"QaSegmentThatDoesNotContinueThePinnedHead",
       [](const FixtureChains& c, verify::Options& o) {
         edit_lines(c.qa_path, [](auto& l) { l.erase(l.begin(), l.begin() + 3); });
         // The pin names Q2's hash for sequence 3, so the segment's first line does not continue
         // it.
         o.expect_head = verify::Head{3, c.qa_hashes[1]};
       },
       {{kQa, 1, Reason::kHeadMismatch}}},
      {"QaSegmentWithItsFirstSequenceVerifies",
       [](const FixtureChains& c, verify::Options& o) {
         edit_lines(c.qa_path, [](auto& l) { l.erase(l.begin(), l.begin() + 2); });
         o.from_sequence = 3;
       },
       {}},
      {"QaChainWithoutItsFirstRecordsIsAGap",
       [](const FixtureChains& c, verify::Options&) {
         // The same cut without a first sequence or pin is a gap on the first line.
         edit_lines(c.qa_path, [](auto& l) { l.erase(l.begin(), l.begin() + 2); });
       },
       {{kQa, 1, Reason::kSequenceGap}}},
      {"GovernanceRecordAlteredAfterItWasAuditedIsCaughtByTheWitness",
       [](const FixtureChains& c, verify::Options&) {
         // The proxy's key rewrote G3 and re-sealed everything after it: the governance chain
         // is whole again, but the QA chain audited the original records.
         ASSERT_TRUE(fixture_governance_chain(2).write_file(c.governance_path));
       },
       {{kQa, 3, Reason::kWitnessMissing},
        {kQa, 5, Reason::kWitnessMissing},
        {kQa, 7, Reason::kWitnessMissing}}},
      {"GovernanceRecordDeletedInTheMiddle",
       [](const FixtureChains& c, verify::Options&) {
         edit_lines(c.governance_path, [](auto& l) { l.erase(l.begin() + 2); });
       },
       {{kGov, 3, Reason::kBrokenLink}, {kQa, 3, Reason::kWitnessMissing}}},
      {"GovernanceRecordDuplicated",
       [](const FixtureChains& c, verify::Options&) {
         edit_lines(c.governance_path, [](auto& l) { l.insert(l.begin() + 2, l[1]); });
       },
       {{kGov, 3, Reason::kDuplicateRecord}}},
      {"UnsignedGovernanceRecordWhenSignaturesAreRequired",
       [](const FixtureChains& c, verify::Options& o) {
         chaingen::ChainBuilder chain(fixture_governance_signer());
         ASSERT_TRUE(chain.append(chaingen::make_approval("a", "bob", "2026-03-01T08:00:00Z")));
         chaingen::Seal unsigned_seal;
         unsigned_seal.signature = chaingen::SignatureForm::kNone;
         ASSERT_TRUE(chain.append(chaingen::make_decision({}), unsigned_seal));
         ASSERT_TRUE(chain.write_file(c.governance_path));
         o.qa_chain.reset();
         o.require_signatures = true;
       },
       {{kGov, 2, Reason::kUnsignedRecord}}},
      {"GovernanceSignatureOverOtherBytes",
       [](const FixtureChains& c, verify::Options& o) {
         // A single record whose signature does not match its bytes.
         chaingen::ChainBuilder chain(fixture_governance_signer());
         chaingen::Seal corrupt;
         corrupt.signature = chaingen::SignatureForm::kCorrupt;
         ASSERT_TRUE(chain.append(chaingen::make_decision({}), corrupt));
         ASSERT_TRUE(chain.write_file(c.governance_path));
         o.qa_chain.reset();
       },
       {{kGov, 1, Reason::kBadSignature}}},
      {"DecisionNeverAudited",
       [](const FixtureChains& c, verify::Options&) {
         TempDir scratch;
         write_fixture_chains(scratch.path(), 2);
         edit_lines(c.qa_path, [&](auto& l) { l = file_lines(scratch.file("qa-chain.jsonl")); });
       },
       {{kGov, 3, Reason::kDecisionUnaudited}}},
      {"PendingLastLineIsNotAProblem",
       [](const FixtureChains& c, verify::Options&) {
         // Text without a final line feed is a pending line, not a problem, in both chains.
         append_text(c.qa_path, R"({"event_type":"qa_spc_fin)");
         append_text(c.governance_path, R"({"policy_decision":"AL)");
       },
       {}},
      {"CrlfLineEnds",
       [](const FixtureChains& c, verify::Options&) {
         for (const auto& path : {c.qa_path, c.governance_path}) {
           edit_lines(path, [](auto& l) {
             // Every line of both files gets a carriage return before its line feed.
             for (auto& line : l) line += '\r';
           });
         }
       },
       // The governance chain's format allows them; a QA line is exactly its canonical form.
       {{kQa, 1, Reason::kNotCanonical},
        {kQa, 2, Reason::kNotCanonical},
        {kQa, 3, Reason::kNotCanonical},
        {kQa, 4, Reason::kNotCanonical},
        {kQa, 5, Reason::kNotCanonical},
        {kQa, 6, Reason::kNotCanonical},
        {kQa, 7, Reason::kNotCanonical}}},
      {"QaLineThatIsValidJsonButNotCanonical",
       [](const FixtureChains& c, verify::Options&) {
         // A space after the opening brace keeps the JSON valid but breaks its canonical form.
         edit_lines(c.qa_path, [](auto& l) { l[1].insert(1, " "); });
       },
       {{kQa, 2, Reason::kNotCanonical}}},
      {"BlankAndBrokenQaLines",
       [](const FixtureChains& c, verify::Options&) {
         edit_lines(c.qa_path, [](auto& l) {
           l.insert(l.begin() + 2, "");
           l[4] = "not json";
         });
       },
       // After a line that cannot be read, the next record is not held to a predecessor.
       {{kQa, 3, Reason::kInvalidJson}, {kQa, 5, Reason::kInvalidJson}}},
      {"QaRecordsWrittenWithWrongEnvelopes",
       [](const FixtureChains& c, verify::Options& o) {
         // Three records continue from Q7 at sequence 8: an unknown event type, a timestamp with a
         // space in place of the date-time separator, and a sequence given as text, which is
         // reported as a missing key.
         QaFixtureWriter more(c.qa_path, fixture_qa_key(), c.qa_hashes[6], 8);
         more.record("qa_made_up", {});
         more.record("qa_spc_finding", {}, "2026-03-01 09:00:00Z");
         more.record("qa_spc_finding", {{"sequence", "eleven"}});
         o.governance_chains.clear();
       },
       {{kQa, 8, Reason::kUnknownEventType},
        {kQa, 9, Reason::kBadTimestamp},
        {kQa, 10, Reason::kMissingKey}}},
      {"QaLineLongerThanTheWriterAllows",
       [](const FixtureChains& c, verify::Options& o) {
         // 5000 spaces push the last line past the length limit; the same line is also no longer
         // canonical.
         edit_lines(c.qa_path, [](auto& l) { l.back().insert(1, std::string(5000, ' ')); });
         o.governance_chains.clear();
       },
       {{kQa, 7, Reason::kLineTooLong}, {kQa, 7, Reason::kNotCanonical}}},
      {"RotatedGovernanceChainGivenAsSegments",
       [](const FixtureChains& c, verify::Options& o) {
         auto lines = file_lines(c.governance_path);
         std::string older = c.governance_path + ".1";
         write_lines(older, {lines.begin(), lines.begin() + 3});
         write_lines(c.governance_path, {lines.begin() + 3, lines.end()});
         o.governance_chains = {older, c.governance_path};
       },
       {}},
      {"RotatedSegmentsGivenInTheWrongOrder",
       [](const FixtureChains& c, verify::Options& o) {
         auto lines = file_lines(c.governance_path);
         std::string older = c.governance_path + ".1";
         write_lines(older, {lines.begin(), lines.begin() + 3});
         write_lines(c.governance_path, {lines.begin() + 3, lines.end()});
         o.governance_chains = {c.governance_path, older};
       },
       {{kGov, 1, Reason::kBrokenLink}, {kGov, 1, Reason::kBrokenLink}}},
      {"GovernanceRecordAtThePinnedPositionDiffers",
       [](const FixtureChains& c, verify::Options& o) {
         o.expect_governance_head = verify::Head{3, c.governance_hashes[3]};
       },
       {{kGov, 3, Reason::kHeadMismatch}}},
  };
}

// Each case starts from freshly written chains in its own directory.
TEST(DamagedChains, EachDamageIsReportedWithItsReasonAndLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixtureChains chains = write_fixture_chains(dir.path());
    verify::Options options = fixture_options(chains);
    c.damage(chains, options);
    Verdict v = run_verifier(options);
    ASSERT_TRUE(v.report) << v.error;
    EXPECT_EQ(found(v), c.expected) << describe(found(v));
    // The report's own problem count must agree with the listed problems.
    EXPECT_EQ(v.report->problems(), c.expected.size());
    // The same problems, in the same order, whatever the number of threads.
    for (unsigned jobs : {2u, 5u}) {
      options.jobs = jobs;
      Verdict again = run_verifier(options);
      ASSERT_TRUE(again.report);
      EXPECT_EQ(found(again), found(v)) << "jobs " << jobs;
    }
  }
}

TEST(DamagedChains, ProblemsSayWhereTheyAre) {
  TempDir dir;
  FixtureChains chains = write_fixture_chains(dir.path());
  auto lines = file_lines(chains.qa_path);
  lines.erase(lines.begin() + 3);
  write_lines(chains.qa_path, lines);
  Verdict v = run_verifier(fixture_options(chains));
  ASSERT_EQ(v.problems.size(), 2u);
  const verify::Problem& p = v.problems[0];
  EXPECT_EQ(p.path, chains.qa_path);
  EXPECT_EQ(p.offset, lines[0].size() + lines[1].size() + lines[2].size() + 3);
  EXPECT_EQ(p.sequence, 5u);
  EXPECT_EQ(p.message, "expected sequence 4, found 5");
  EXPECT_EQ(v.problems[1].message, fmt::format("expected prev_record_hash {}, found {}",
                                               chains.qa_hashes[2], chains.qa_hashes[3]));
}

// The governance chain is listed before the QA chain.
TEST(DamagedChains, SummaryGivesHeadsCountsAndThePendingLine) {
  TempDir dir;
  FixtureChains chains = write_fixture_chains(dir.path());
  std::string qa_text = read_text(chains.qa_path);
  append_text(chains.qa_path, "{\"event");
  Verdict v = run_verifier(fixture_options(chains));
  ASSERT_TRUE(v.report);
  ASSERT_EQ(v.report->chains.size(), 2u);
  const auto& gov = v.report->chains[0];
  const auto& qa = v.report->chains[1];
  EXPECT_EQ(gov.chain, ChainKind::kGovernance);
  EXPECT_EQ(gov.records, 6u);
  EXPECT_EQ(gov.head, (verify::Head{6, chains.governance_hashes[5]}));
  EXPECT_EQ(qa.records, 7u);
  EXPECT_EQ(qa.bytes, qa_text.size());
  EXPECT_EQ(qa.head, (verify::Head{7, chains.qa_hashes[6]}));
  ASSERT_TRUE(qa.pending);
  EXPECT_EQ(qa.pending->line, 8u);
  EXPECT_EQ(qa.pending->offset, qa_text.size());
  EXPECT_EQ(qa.pending->bytes, 7u);
}

// A missing file gives no report at all, only the open error with the system's message.
TEST(DamagedChains, AFileThatCannotBeReadStopsTheRun) {
  TempDir dir;
  FixtureChains chains = write_fixture_chains(dir.path());
  verify::Options options = fixture_options(chains);
  options.governance_chains = {dir.file("missing.jsonl")};
  Verdict v = run_verifier(options);
  EXPECT_FALSE(v.report);
  EXPECT_EQ(v.error,
            fmt::format("failed to open {}: No such file or directory", dir.file("missing.jsonl")));
}

}  // namespace
}  // namespace telmir::testing
