// Whole-chain verification: the governance pass, then the QA pass with the witness check, then
// the decisions the QA chain should have audited and did not.

#include "verify/verify.h"

#include <fmt/format.h>

#include "verify/internal.h"

namespace telmir::verify {

namespace {

// Writes each byte as two lowercase hex digits after the prefix, giving 71 characters, the text
// form that digest_bytes parses back.
std::string digest_text(const std::array<std::uint8_t, 32>& bytes) {
  std::string out = "sha256:";
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void report_unaudited(const Options& options, const detail::WitnessSet& witness,
                      const detail::QaWitnessRange& range, detail::Emitter& out) {
  // With no high bound the QA chain audited no governance record, so there is no last audited
  // decision to check before.
  if (!range.high) return;
  // A QA segment that starts later may have audited earlier decisions in the part not given.
  std::uint64_t low = range.starts_at_first_record ? 0 : range.low.value_or(0);
  // Entries arrive in ordinal order, so the problems come out in governance file order.
  for (const auto& e : witness.unaudited(low, *range.high)) {
    Problem p;
    p.chain = ChainKind::kGovernance;
    // The segment number indexes governance_chains in the order the segments were given.
    p.path = options.governance_chains[e.segment];
    p.line = e.line;
    p.offset = e.offset;
    p.record_hash = digest_text(e.hash);
    p.reason = Reason::kDecisionUnaudited;
    p.message =
        "decision record has no qa_decision_verification or qa_decision_verification_skipped "
        "record, though later governance records were audited";
    // Emitted to the governance summary after the whole QA pass, because the audit flags are only
    // complete then.
    out.emit(p);
  }
}

}  // namespace

Result<Report> verify_chains(const Options& options, const Sink& sink) {
  // Checked before any file is read, so a missing key costs no I/O.
  if (options.qa_chain && !options.qa_public_key) {
    return fail("verifying the QA chain needs the QA public key");
  }
  // More than 65535 segments ends the run before anything is read.
  if (options.governance_chains.size() > 0xffff) return fail("too many governance segments");
  // A jobs value of 0 is raised to 1.
  detail::WorkerPool pool(std::max(1u, options.jobs));
  detail::ProgressState progress{sink, {}, {}};
  for (const auto& path : options.governance_chains) {
    // A file whose status cannot be read adds nothing to the total; opening it fails later, in its
    // pass.
    if (auto st = platform::file_status(path); st) progress.progress.total_bytes += st->size;
  }
  if (options.qa_chain) {
    if (auto st = platform::file_status(*options.qa_chain); st) {
      progress.progress.total_bytes += st->size;
    }
  }

  Report report;
  ChainSummary governance_summary;
  governance_summary.chain = ChainKind::kGovernance;
  governance_summary.paths = options.governance_chains;
  ChainSummary qa_summary;
  qa_summary.chain = ChainKind::kQa;
  if (options.qa_chain) qa_summary.paths = {*options.qa_chain};

  // The witness set is only filled and consulted when both chains are checked; otherwise each pass
  // gets a null pointer.
  const bool witness_check = options.qa_chain && !options.governance_chains.empty();
  detail::WitnessSet witness;
  detail::Emitter governance_out{sink, governance_summary};
  detail::Emitter qa_out{sink, qa_summary};
  if (!options.governance_chains.empty()) {
    auto done = detail::verify_governance(options, pool, witness_check ? &witness : nullptr,
                                          progress, governance_out);
    if (!done) return fail(done.error());
    // Sorting by hash must happen after every governance record is added and before the QA pass
    // looks up hashes in it.
    witness.seal();
  }
  if (options.qa_chain) {
    auto range =
        detail::verify_qa(options, pool, witness_check ? &witness : nullptr, progress, qa_out);
    if (!range) return fail(range.error());
    if (witness_check) report_unaudited(options, witness, *range, governance_out);
  }
  // One last progress report with the final counts, after the periodic ones.
  if (sink.progress) sink.progress(progress.progress);
  // Governance is pushed first, matching the order promised by Report.
  if (!options.governance_chains.empty()) report.chains.push_back(std::move(governance_summary));
  if (options.qa_chain) report.chains.push_back(std::move(qa_summary));
  return report;
}

}  // namespace telmir::verify
