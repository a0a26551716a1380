#pragma once

// Hand-made QA chain lines: the envelope members the reports read and the members of each
// type they count. Reports do not verify signatures, so none are made here.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "platform/rfc3339.h"

namespace telmir::status::fixture {

inline constexpr std::int64_t kNow = 1'800'000'000'000;  // milliseconds since the epoch

class QaLines {
 public:
  // `age_ms` before kNow; `fields` the type's own members, each followed by a comma.
  std::string record(std::string_view type, std::int64_t age_ms, std::string_view fields = "") {
    ++sequence_;
    return fmt::format(
        "{{{}\"event_type\":\"{}\",\"record_hash\":\"sha256:{:064x}\",\"sequence\":{},"
        "\"timestamp_utc\":\"{}\"}}\n",
        fields, type, sequence_ * 7919 + salt_, sequence_,
        platform::format_rfc3339_utc_millis(kNow - age_ms));
  }
  std::string snapshot(std::int64_t age_ms, std::string_view overall = "healthy",
                       std::string_view conditions = "", std::string_view env001 = "pass") {
    return record("qa_environmental_snapshot", age_ms,
                  fmt::format("\"active_conditions\":[{}],\"checks\":{{\"ENV-001\":{{\"status\":"
                              "\"{}\"}},\"ENV-002\":{{\"status\":\"notapplicable\"}}}},"
                              "\"overall\":\"{}\",",
                              conditions, env001, overall));
  }
  std::string verification(std::int64_t age_ms, bool all_clear) {
    return record(
        "qa_decision_verification", age_ms,
        fmt::format("\"all_clear\":{},\"checks_performed\":{{\"approval_provenance\":{},"
                    "\"structural_integrity\":\"pass\"}},",
                    all_clear ? "true" : "false",
                    all_clear ? "\"pass\"" : "{\"status\":\"fail\",\"severity\":\"critical\"}"));
  }
  std::string spc(std::int64_t age_ms, std::string_view metric) {
    return record("qa_spc_finding", age_ms, fmt::format("\"metric_id\":\"{}\",", metric));
  }
  std::uint64_t sequence() const { return sequence_; }
  // Records made after this differ in hash from those made before with the same sequence.
  void change_hashes() { salt_ += 1; }

 private:
  std::uint64_t sequence_ = 0;
  std::uint64_t salt_ = 0;
};

}  // namespace telmir::status::fixture
