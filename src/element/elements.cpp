/*
 * Evaluates a fixed set of checks, called elements, over the most recent records of a chain
 * history and records the outcome. evaluate_elements takes the last element_tail_records records
 * and runs five checks on them: record schema, hash linkage, signatures, license-like tokens, and
 * the two configuration files. Each check reports through a Findings object that appends to one
 * shared vector under that element's id, severity and condition code, and an element passes when
 * it added nothing. verify_elements turns the summary into JSON and appends it through the QA
 * chain writer. critical_conditions extracts the condition codes of critical findings.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical/preimage.h"
#include "element/element.h"
#include "governance/records/conditions.h"
#include "governance/records/records.h"
#include "governance/records/signature.h"
#include "key/key.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::element {
namespace {

// Passed as the specification id of every element verification record written by verify_elements.
constexpr std::string_view kSpecId = "hand-curated-telmir-v1";
using governance::kSeverityCritical;
using governance::kSeverityHigh;

// Every field a mediated decision must contain, in the order findings are reported.
constexpr std::string_view kMediatedDecisionFields[] = {
    "record_type",     "timestamp_utc", "original_tool",    "classification",
    "policy_decision", "matched_rule",  "prev_record_hash", "record_hash"};

// A record that converts to false maps to a static default Value. The checks then see it as
// lacking every field instead of dereferencing it.
const json::Value& root_of(const json::Record& record) {
  static const json::Value kNull;
  return record ? record->root() : kNull;
}

// first_ records the vector's size at construction, so none() tells whether this element added
// anything even though all elements share one vector.
class Findings {
 public:
  Findings(std::vector<ElementFinding>& out, std::string_view element, std::string_view severity,
           std::optional<std::string_view> condition)
      : out_(out),
        element_(element),
        severity_(severity),
        condition_(condition),
        first_(out.size()) {}

  void add(std::string detail) { add(std::move(detail), condition_); }
  // The overload lets a single finding carry a different condition code from the element's
  // default.
  void add(std::string detail, std::optional<std::string_view> condition) {
    out_.push_back(
        ElementFinding{std::string(element_), std::string(severity_), std::move(detail),
                       condition ? std::optional<std::string>(*condition) : std::nullopt});
  }
  bool none() const { return out_.size() == first_; }

 private:
  std::vector<ElementFinding>& out_;
  std::string_view element_;
  std::string_view severity_;
  std::optional<std::string_view> condition_;
  std::size_t first_;
};

// Two independent checks per record. A mediated decision gets one finding per missing field, in
// kMediatedDecisionFields order. A record whose event_type is in the specification gets one
// finding per missing field listed there. Records without event_type, or with an unlisted type,
// add nothing from the second check.
void check_record_schema(std::span<const json::Record> examined, const ChainEventsSpec& spec,
                         Findings& findings) {
  for (const json::Record& record : examined) {
    const json::Value& r = root_of(record);
    if (governance::is_mediated_decision(r)) {
      for (std::string_view field : kMediatedDecisionFields) {
        if (r.find(field) == nullptr) {
          findings.add(fmt::format("mediated_decision missing required field {}", field));
        }
      }
    }
    std::optional<std::string_view> event = governance::string_key(r, "event_type");
    if (!event) continue;
    auto entry = spec.find(std::string(*event));
    if (entry == spec.end()) continue;
    for (const std::string& field : entry->second) {
      if (r.find(field) == nullptr) {
        findings.add(fmt::format("{} missing required field {}", *event, field));
      }
    }
  }
}

// The first loop recomputes each record's hash and compares it with the stored one. The second
// compares each record's prev_record_hash with its predecessor's stored record_hash, not the
// recomputed one. The first examined record's link is not checked because its predecessor lies
// outside the window.
void check_hash_linkage(std::span<const json::Record> examined, Findings& findings) {
  for (const json::Record& record : examined) {
    const json::Value& r = root_of(record);
    Result<std::string> computed = canonical::record_hash(r);
    if (!computed) {
      findings.add(computed.error());
      continue;
    }
    std::optional<std::string_view> stored = governance::record_hash_text(r);
    // A missing stored hash compares unequal to the computed one and is reported as a mismatch.
    if (stored != std::string_view(*computed)) {
      findings.add(fmt::format("record_hash mismatch: expected {}, got {}", *computed,
                               platform::optional_notation(stored)));
    }
  }
  for (std::size_t i = 1; i < examined.size(); ++i) {
    std::optional<std::string_view> expected =
        governance::record_hash_text(root_of(examined[i - 1]));
    std::optional<std::string_view> actual =
        governance::string_key(root_of(examined[i]), "prev_record_hash");
    // Two absent values compare equal, so a predecessor without record_hash followed by a record
    // without prev_record_hash adds no finding.
    if (expected == actual) continue;
    findings.add(fmt::format("prev_record_hash mismatch: expected {}, got {}",
                             platform::optional_notation(expected),
                             platform::optional_notation(actual)));
  }
}

// The detail of a record whose signature does not hold, or nothing when it does.
std::optional<std::string_view> signature_problem(const json::Value& r, const key::PublicKey& key) {
  std::optional<std::string_view> text = governance::string_key(r, "signature");
  if (!text) return "unsigned record while signing key is configured";
  const std::optional<governance::SignatureProblem> problem =
      governance::record_signature_problem(r, *text, key);
  if (!problem) return std::nullopt;
  switch (problem->fault) {
    case governance::SignatureFault::kEncoding:
      return "invalid signature encoding";
    case governance::SignatureFault::kBytes:
      return "invalid signature bytes";
    case governance::SignatureFault::kPreimage:
      return "record cannot produce signature preimage";
    case governance::SignatureFault::kMismatch:
      break;
  }
  return "signature verification failed";
}

// Returns false when the element is skipped.
bool check_signatures(const config::Config& config, std::span<const json::Record> examined,
                      Findings& findings) {
  if (!config.signing_key_path) return false;
  Result<key::PublicKey> key = key::load_governance_verifying_key(*config.signing_key_path);
  if (!key) {
    findings.add(key.error(), governance::kEnvironmentCriticalCode);
    return true;
  }
  for (const json::Record& record : examined) {
    if (std::optional<std::string_view> problem = signature_problem(root_of(record), *key)) {
      findings.add(std::string(*problem));
    }
  }
  return true;
}

// A part must be at least 20 characters drawn only from ASCII letters, digits, '-' and '_'.
bool is_token_part(std::string_view part) {
  if (part.size() < 20) return false;
  for (char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Requires exactly one dot with a token part on each side. Twenty 'a's, a dot, then twenty 'b's
// match. "a.b" fails on length, and three dotted parts fail on the second dot.
bool is_license_like(std::string_view s) {
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view second = s.substr(dot + 1);
  if (second.find('.') != std::string_view::npos) return false;
  return is_token_part(s.substr(0, dot)) && is_token_part(second);
}

// Walks the value depth-first, building the location in a shared string. Resizing to mark after
// each child keeps siblings from accumulating, so {"x":[{"y":...}]} yields ".x[0].y". Only string
// values are tested; object keys are not.
void scan_tokens(const json::Value& v, std::string& path, Findings& findings) {
  const std::size_t mark = path.size();
  switch (v.kind()) {
    case json::Kind::kObject:
      for (const json::Member& m : v.members()) {
        path += '.';
        path += m.key;
        scan_tokens(m.value, path, findings);
        path.resize(mark);
      }
      break;
    case json::Kind::kArray: {
      std::size_t index = 0;
      for (const json::Value& item : v.items()) {
        fmt::format_to(std::back_inserter(path), "[{}]", index++);
        scan_tokens(item, path, findings);
        path.resize(mark);
      }
      break;
    }
    case json::Kind::kString:
      if (is_license_like(v.as_string())) {
        findings.add(fmt::format("plaintext license-like token found at {}", path));
      }
      break;
    default:
      break;
  }
}

void check_negative_constraints(std::span<const json::Record> examined, Findings& findings) {
  std::string path;
  for (const json::Record& record : examined) {
    // The location restarts empty for each record, so locations begin at the record's root.
    path.clear();
    scan_tokens(root_of(record), path, findings);
  }
}

// Only readability and JSON validity are checked; the parsed contents are not examined.
void check_configuration_file(const std::string& path, std::string_view label, Findings& findings) {
  Result<std::string> text = platform::read_text_file(path);
  if (!text) {
    findings.add(fmt::format("failed to read {}: {}", label, text.error()));
    return;
  }
  Result<json::Record> parsed = json::parse(*text);
  if (!parsed) findings.add(fmt::format("{} is not valid JSON: {}", label, parsed.error()));
}

ChainEventsSpec load_chain_events_spec(const std::string& path) {
  // An unreadable specification counts as one without event types.
  Result<std::string> text = platform::read_file(path);
  if (!text) return {};
  return parse_chain_events_spec(*text);
}

}  // namespace

// The window is the smaller of the configured count and the history size. A tail of 100 over 30
// records examines all 30, and a tail of 0 examines none.
ElementSummary evaluate_elements(const config::Config& config,
                                 std::span<const json::Record> history) {
  const std::size_t tail = static_cast<std::size_t>(
      std::min<std::uint64_t>(config.element_tail_records, history.size()));
  std::span<const json::Record> examined = history.subspan(history.size() - tail);
  const ChainEventsSpec spec = load_chain_events_spec(config.chain_events_spec_path);

  ElementSummary summary;
  // An element counts as passed only when its Findings added nothing. A skipped signature element
  // is counted separately and never passes.
  auto tally = [&summary](const Findings& f) {
    if (f.none()) ++summary.elements_passed;
  };
  {
    Findings f(summary.findings, kChainRecordSchema, kSeverityHigh, std::nullopt);
    check_record_schema(examined, spec, f);
    tally(f);
  }
  {
    Findings f(summary.findings, kHashLinkage, kSeverityCritical,
               governance::kEnvironmentCriticalCode);
    check_hash_linkage(examined, f);
    tally(f);
  }
  {
    Findings f(summary.findings, kSignatureValidity, kSeverityCritical,
               governance::kInvalidSignatureCode);
    if (check_signatures(config, examined, f)) {
      tally(f);
    } else {
      ++summary.elements_skipped;
    }
  }
  {
    Findings f(summary.findings, kNegativeConstraints, kSeverityCritical,
               governance::kNegativeConstraintCode);
    check_negative_constraints(examined, f);
    tally(f);
  }
  {
    Findings f(summary.findings, kConfigurationState, kSeverityHigh, std::nullopt);
    check_configuration_file(config.policy_rules_path, "policy-rules.json", f);
    check_configuration_file(config.capability_registry_path, "capability-registry.json", f);
    tally(f);
  }
  // This counts findings, not elements: one element with three findings adds three.
  summary.elements_flagged = summary.findings.size();
  return summary;
}

// Only active_verified reflects the evaluation. The other five categories are always written as 0.
json::Node coverage_object(const ElementSummary& summary) {
  json::Node coverage = json::Node::object();
  coverage.set("active_verified", json::Node::from_u64(summary.elements_passed));
  for (const char* name :
       {"active_unverified", "not_observable", "not_implemented", "contradictory", "suspended"}) {
    coverage.set(name, json::Node::from_u64(0));
  }
  return coverage;
}

// An absent condition is written as a default-constructed Node, so every finding object has the
// same four keys.
json::Node finding_to_json(const ElementFinding& finding) {
  json::Node node = json::Node::object();
  node.set("element_id", json::Node(finding.element_id));
  node.set("severity", json::Node(finding.severity));
  node.set("detail", json::Node(finding.detail));
  node.set("condition_id", finding.condition_id ? json::Node(*finding.condition_id) : json::Node());
  return node;
}

// Evaluation happens before anything is written. If the append fails, the error is returned and
// the computed summary is dropped.
Result<ElementSummary> verify_elements(const config::Config& config,
                                       std::span<const json::Record> history,
                                       qa::QaChainWriter& writer) {
  ElementSummary summary = evaluate_elements(config, history);
  std::vector<json::Node> findings;
  findings.reserve(summary.findings.size());
  for (const ElementFinding& finding : summary.findings)
    findings.push_back(finding_to_json(finding));
  Result<json::Node> written = qa::append_element_verification(
      writer, kSpecId, summary.elements_checked, summary.elements_passed, summary.elements_flagged,
      summary.elements_skipped, std::move(findings), coverage_object(summary));
  if (!written) return fail(written.error());
  return summary;
}

// Only critical findings that carry a code are included, one entry per finding. An element with
// several findings therefore repeats its code.
std::vector<std::string> critical_conditions(const ElementSummary& summary) {
  std::vector<std::string> codes;
  for (const ElementFinding& finding : summary.findings) {
    if (finding.severity == kSeverityCritical && finding.condition_id)
      codes.push_back(*finding.condition_id);
  }
  return codes;
}

}  // namespace telmir::element
