// The findings list: the findings of one analysis, kept as the analysis's notes and built as
// `BehaviouralFinding` values when asked for; and the two entries that run the rules.

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "behavioral/behavioral.h"
#include "behavioral/facts.h"
#include "behavioral/internal.h"

namespace telmir::behavioral {

BehaviouralFindings::BehaviouralFindings() noexcept = default;
BehaviouralFindings::BehaviouralFindings(std::unique_ptr<const Analysis> analysis) noexcept
    : analysis_(std::move(analysis)) {}
BehaviouralFindings::BehaviouralFindings(BehaviouralFindings&&) noexcept = default;
BehaviouralFindings& BehaviouralFindings::operator=(BehaviouralFindings&&) noexcept = default;
BehaviouralFindings::~BehaviouralFindings() = default;

std::size_t BehaviouralFindings::size() const noexcept { return analysis_ ? analysis_->size() : 0; }

BehaviouralFinding BehaviouralFindings::operator[](std::size_t i) const {
  return analysis_->build(i, std::numeric_limits<std::size_t>::max());
}

json::Node BehaviouralFindings::to_json(std::size_t i) const {
  const BehaviouralFinding shown = analysis_->build(i, kEvidenceShown);
  return finding_json(shown, analysis_->evidence_total(i, shown, kEvidenceShown));
}

std::vector<BehaviouralFinding> BehaviouralFindings::all() const {
  std::vector<BehaviouralFinding> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

namespace {

PatternRun run_patterns(const config::Config& config, std::span<const json::Record> history,
                        std::uint64_t minimum) {
  auto analysis = std::make_unique<Analysis>();
  const std::uint64_t decisions = analysis->run(config, history, minimum);
  if (decisions < minimum) return {decisions, {}};
  return {decisions, BehaviouralFindings(std::move(analysis))};
}

}  // namespace

Result<PatternRun> find_patterns_if_enough(const config::Config& config,
                                           std::span<const json::Record> history,
                                           std::uint64_t minimum) {
  // The tables are sized by the history: memory that cannot be had ends the analysis with an
  // error instead of ending the process.
  try {
    return run_patterns(config, history, minimum);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("failed to analyse {} governance records: {}", history.size(),
                            std::error_code(ENOMEM, std::generic_category()).message()));
  }
}

std::vector<BehaviouralFinding> find_behavioural_patterns(const config::Config& config,
                                                          std::span<const json::Record> history) {
  return run_patterns(config, history, 0).findings.all();
}

}  // namespace telmir::behavioral
