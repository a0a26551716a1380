#pragma once

// The catalogue of severities and condition codes: what a failing check, element or snapshot
// reports, named once for every module that raises or reads them.

#include <string>
#include <string_view>

namespace telmir::governance {

// Severities of a failure or finding.
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityHigh = "high";
inline constexpr std::string_view kSeverityMedium = "medium";  // every behavioural finding

// A condition: its code and, where one is reported, its type.
struct Condition {
  std::string_view code;
  std::string_view type;
};

// Raised by the decision checks and element verification, with their types.
inline constexpr Condition kNegativeConstraintViolation = {"CR-CRIT-002",
                                                           "negative_constraint_violation"};
inline constexpr Condition kInvalidApproval = {"CR-CRIT-003", "invalid_approval"};
// Record hash or linkage broken; governance key unloadable in element verification.
inline constexpr Condition kEnvironmentCritical = {"CR-CRIT-005", "environment_critical"};
inline constexpr Condition kOperatorSessionExpiry = {"CR-CRIT-007", "operator_session_expiry"};
inline constexpr Condition kClassificationAnomaly = {"CR-HIGH-001", "classification_anomaly"};
inline constexpr Condition kUnsignedOrInvalidRecord = {"CR-HIGH-002", "unsigned_or_invalid_record"};

// The codes and types one by one, as the checks and their tests name them.
inline constexpr std::string_view kNegativeConstraintCode = kNegativeConstraintViolation.code;
inline constexpr std::string_view kNegativeConstraintType = kNegativeConstraintViolation.type;
inline constexpr std::string_view kInvalidApprovalCode = kInvalidApproval.code;
inline constexpr std::string_view kInvalidApprovalType = kInvalidApproval.type;
inline constexpr std::string_view kEnvironmentCriticalCode = kEnvironmentCritical.code;
inline constexpr std::string_view kEnvironmentCriticalType = kEnvironmentCritical.type;
inline constexpr std::string_view kSessionExpiryCode = kOperatorSessionExpiry.code;
inline constexpr std::string_view kSessionExpiryType = kOperatorSessionExpiry.type;
inline constexpr std::string_view kClassificationAnomalyCode = kClassificationAnomaly.code;
inline constexpr std::string_view kClassificationAnomalyType = kClassificationAnomaly.type;
inline constexpr std::string_view kInvalidSignatureCode = kUnsignedOrInvalidRecord.code;
inline constexpr std::string_view kInvalidSignatureType = kUnsignedOrInvalidRecord.type;

// Raised by an environment snapshot (codes only).
inline constexpr std::string_view kPolicyRulesDigestCode = "CR-CRIT-001";         // ENV-001 failed
inline constexpr std::string_view kCapabilityRegistryDigestCode = "CR-CRIT-004";  // ENV-010 failed
inline constexpr std::string_view kRegistryPostureCode = "CR-HIGH-003";           // ENV-011 failed

// The condition of a snapshot check that failed with severity "critical".
inline std::string critical_check_condition(std::string_view check_name) {
  std::string code(kEnvironmentCriticalCode);
  code += ':';
  code += check_name;
  return code;
}

}  // namespace telmir::governance
