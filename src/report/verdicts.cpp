/*
 * Runs chain verification and turns its outcome into one verdict per configured chain for the
 * report. verdict_for names each chain and its configured paths. verify_for_report removes the QA
 * chain from a copy of the request when no QA public key is set. Its sink keeps up to
 * kFirstProblems formatted problems per chain. It then fills the counts from the chain summaries,
 * or copies the verification error into each verdict that has no error yet. Verdicts come back
 * governance first, then QA, and only for chains the original options name.
 */
#include <fmt/format.h>

#include "report/report.h"

namespace telmir::report {
namespace {

std::string where(const verify::Problem& p) {
  // Gives e.g. "chain.log:7 (offset 120)". The sequence and record hash are appended only when the
  // problem carries them.
  std::string at = fmt::format("{}:{} (offset {})", p.path, p.line, p.offset);
  if (p.sequence) at += fmt::format(", sequence {}", *p.sequence);
  if (p.record_hash) at += fmt::format(", {}", *p.record_hash);
  return fmt::format("{}: {}: {}", at, verify::reason_code(p.reason), p.message);
}

ChainVerdict verdict_for(verify::ChainKind kind, const verify::Options& options) {
  ChainVerdict v;
  if (kind == verify::ChainKind::kQa) {
    v.chain = "QA chain";
    v.path = options.qa_chain.value_or("");
  } else {
    v.chain = "governance chain";
    for (const std::string& p : options.governance_chains)
      v.path += (v.path.empty() ? "" : ", ") + p;
  }
  return v;
}

}  // namespace

std::vector<ChainVerdict> verify_for_report(
    const verify::Options& options, const std::function<void(const verify::Progress&)>& progress) {
  ChainVerdict governance = verdict_for(verify::ChainKind::kGovernance, options);
  ChainVerdict qa = verdict_for(verify::ChainKind::kQa, options);
  verify::Options request = options;
  // The QA chain is verified only with its key; without one it is reported as not verified.
  if (request.qa_chain && !request.qa_public_key) {
    qa.error = "no QA public key to verify with";
    // Only the copy loses the chain, so verify_chains skips it. The untouched options still make
    // the QA verdict appear in the output with this error.
    request.qa_chain.reset();
  }
  verify::Sink sink{.problem =
                        [&](const verify::Problem& p) {
                          ChainVerdict& v = p.chain == verify::ChainKind::kQa ? qa : governance;
                          if (v.first_problems.size() < kFirstProblems)
                            v.first_problems.push_back(where(p));
                        },
                    .progress =
                        [&](const verify::Progress& p) {
                          if (progress) progress(p);
                        }};
  auto result = verify::verify_chains(request, sink);
  if (!result) {
    for (ChainVerdict* v : {&governance, &qa}) {
      // A verdict that already holds the missing-key error keeps it instead of the general
      // failure.
      if (v->error.empty()) v->error = result.error();
    }
  } else {
    for (const verify::ChainSummary& s : result->chains) {
      ChainVerdict& v = s.chain == verify::ChainKind::kQa ? qa : governance;
      v.ran = true;
      v.records = s.records;
      v.problem_count = s.problems;
      // A chain that has no summary keeps ran false.
      v.ok = s.problems == 0;
    }
  }
  std::vector<ChainVerdict> out;
  if (!options.governance_chains.empty()) out.push_back(std::move(governance));
  if (options.qa_chain) out.push_back(std::move(qa));
  return out;
}

}  // namespace telmir::report
