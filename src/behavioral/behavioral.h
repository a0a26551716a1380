#pragma once

// Behavioural analysis: ten fixed pattern rules over every decision in the chain history,
// written as one `qa_behavioral_analysis` record per run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/value.h"
#include "platform/result.h"
#include "qa_chain/qa_chain.h"

namespace telmir::behavioral {

// One detected pattern. `evidence` holds the string `record_hash` values of the records that
// show it, in the order the rule names them (records without a string hash are left out).
struct BehaviouralFinding {
  std::string type;
  std::string subtype;
  std::string detail;
  std::string severity;  // "medium" for every finding
  std::vector<std::string> evidence;

  friend bool operator==(const BehaviouralFinding&, const BehaviouralFinding&) = default;
};

// Members type, subtype, detail, severity, evidence_records (first five), evidence_records_total
// and, only when more than five, evidence_records_truncated = true.
json::Node finding_to_json(const BehaviouralFinding& finding);

class Analysis;

// The findings of one analysis, in order. A busy history gives them by the hundred thousand, so
// they are kept as a few numbers each and built as a `BehaviouralFinding` only when asked for.
// They read the records of the history they were found in: the list must not outlive those
// records (a history that grows keeps them; one that is reset releases them).
class BehaviouralFindings {
 public:
  BehaviouralFindings() noexcept;
  explicit BehaviouralFindings(std::unique_ptr<const Analysis> analysis) noexcept;
  BehaviouralFindings(BehaviouralFindings&&) noexcept;
  BehaviouralFindings& operator=(BehaviouralFindings&&) noexcept;
  ~BehaviouralFindings();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  BehaviouralFinding operator[](std::size_t i) const;
  // finding_to_json of the finding, without building more evidence than it shows.
  json::Node to_json(std::size_t i) const;
  std::vector<BehaviouralFinding> all() const;

  // Walks the findings, each built as it is reached.
  class Iterator {
   public:
    using value_type = BehaviouralFinding;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const BehaviouralFindings* list, std::size_t i) : list_(list), i_(i) {}
    BehaviouralFinding operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const BehaviouralFindings* list_ = nullptr;
    std::size_t i_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  std::unique_ptr<const Analysis> analysis_;
};

// The ten rules in their six phases; never fails, writes nothing. Reads the policy rules file
// named by the configuration for the coverage rule.
std::vector<BehaviouralFinding> find_behavioural_patterns(const config::Config& config,
                                                          std::span<const json::Record> history);

// Appends the warm-up form while fewer than `behavioral_min_decisions` decisions exist, otherwise
// the analysis form with every finding. Returns the findings (empty after a warm-up), or the
// append's error, or the error of tables the history needs that could not be allocated.
Result<BehaviouralFindings> run_behavioural_analysis(const config::Config& config,
                                                     std::span<const json::Record> history,
                                                     qa::QaChainWriter& writer);

}  // namespace telmir::behavioral
