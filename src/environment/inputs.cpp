// The policy rules and capability registry digests, the proxy's recorded values and the checks
// built on them (ENV-001, ENV-010, ENV-011).

#include <fmt/format.h>

#include <utility>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "environment/snapshot_parts.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::environment {

namespace {

// The same message the padded text read is given, so posture_check's own UTF-8 failure reads like
// a failed read of the registry.
constexpr std::string_view kNotUtf8 = platform::kFileNotUtf8;
constexpr std::string_view kDeveloperPosture = "developer";
constexpr std::string_view kDefaultPosture = "production";
constexpr std::string_view kDeveloperDetail =
    "Proxy operating in developer mode \u2014 governance posture is relaxed for unrecognized "
    "formats";

// The rules' text is read into one buffer and dropped once it is parsed: the digest needs only
// the parsed rules.
Result<json::Record> read_policy_rules(const std::string& policy_rules_path) {
  Result<platform::PaddedBuffer> text =
      platform::read_text_file_padded(policy_rules_path, kNotUtf8);
  if (!text) {
    return fail(fmt::format("failed to read policy rules {}: {}", policy_rules_path, text.error()));
  }
  Result<json::Record> rules = json::parse_padded(text->view());
  if (!rules) {
    return fail(
        fmt::format("failed to parse policy rules {}: {}", policy_rules_path, rules.error()));
  }
  return rules;
}

}  // namespace

Result<std::string> compute_policy_rules_hash(const std::string& policy_rules_path) {
  Result<json::Record> rules = read_policy_rules(policy_rules_path);
  // The error already names the file, so it is passed on unchanged; only a policy hash failure
  // arrives without the path.
  if (!rules) return fail(std::move(rules.error()));
  return canonical::policy_hash((*rules)->root());
}

// Reads raw bytes with no UTF-8 check, so the digest covers the file exactly. take_snapshot reads
// it once and hands the same result to both registry_digest and posture_check.
Result<std::string> read_capability_registry(const std::string& path) {
  Result<std::string> bytes = platform::read_file(path);
  if (!bytes)
    return fail(fmt::format("failed to read capability registry {}: {}", path, bytes.error()));
  return bytes;
}

// Takes the read's result rather than a path so that one read serves both ENV-010 and ENV-011; a
// read error passes through unchanged.
Result<std::string> registry_digest(const Result<std::string>& registry_bytes) {
  if (!registry_bytes) return fail(registry_bytes.error());
  return canonical::sha256_digest(*registry_bytes);
}

Result<std::string> compute_capability_registry_hash(const std::string& capability_registry_path) {
  return registry_digest(read_capability_registry(capability_registry_path));
}

Result<std::vector<json::Record>> read_chain_tail(const std::string& path,
                                                  std::optional<std::uint64_t> limit) {
  // Without a limit, the whole file is read into the chain's own buffer. With one, only the end is
  // read into a local buffer, so no memory is kept between calls.
  if (!limit) return ChainText::load(path).tail(limit);
  ChainBuffer buffer;
  return ChainText::load_tail(path, *limit, buffer).tail(limit);
}

Result<std::optional<std::string>> recorded_value(const ChainText& chain, std::string_view member) {
  // A chain that does not exist records nothing, which digest_check treats as a pass.
  if (!chain.exists()) return std::optional<std::string>();
  Result<std::vector<json::Record>> tail = chain.tail(kRecordedValueTail);
  if (!tail) return fail(tail.error());
  // Newest line first, and the first string value wins: for member m and tail lines {"m":"A"},
  // {"x":1}, {"m":"B"}, the answer is "B". Lines whose member is missing or not a string are
  // passed over.
  for (auto it = tail->rbegin(); it != tail->rend(); ++it) {
    if (std::optional<std::string_view> value = (*it)->root().string_member(member)) {
      return std::optional<std::string>(std::string(*value));
    }
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> proxy_recorded_value(const std::string& decision_chain_path,
                                                        std::string_view member) {
  ChainBuffer buffer;
  return recorded_value(ChainText::load_tail(decision_chain_path, kRecordedValueTail, buffer),
                        member);
}

EnvCheck digest_check(const std::string& digest, const ChainText& chain, std::string_view member,
                      std::string_view severity) {
  // A digest that could not be computed fails with its error form as detail. The chain's tail is
  // then not parsed, so its own errors go unreported here.
  if (digest.starts_with("error:")) return EnvCheck::failure(severity, digest);
  Result<std::optional<std::string>> recorded = recorded_value(chain, member);
  if (!recorded) return EnvCheck::failure(severity, recorded.error());
  // With no recorded value there is nothing to compare against, so the check passes; only a
  // differing recorded value fails.
  if (!*recorded || **recorded == digest) return EnvCheck::pass();
  return EnvCheck::failure(
      severity, fmt::format("{} mismatch: current={}, proxy_chain={}", member, digest, **recorded));
}

// Standalone form with its own tail read; take_snapshot instead calls digest_check with a chain it
// shares with ENV-004. Critical severity means a mismatch blocks the first run cycle, unlike
// ENV-010's high severity.
EnvCheck check_policy_rules_digest(const std::string& policy_rules_hash,
                                   const std::string& decision_chain_path) {
  ChainBuffer buffer;
  return digest_check(policy_rules_hash,
                      ChainText::load_tail(decision_chain_path, kRecordedValueTail, buffer),
                      "policy_rules_hash", kSeverityCritical);
}

EnvCheck check_capability_registry_digest(const std::string& capability_registry_hash,
                                          const std::string& decision_chain_path) {
  ChainBuffer buffer;
  return digest_check(capability_registry_hash,
                      ChainText::load_tail(decision_chain_path, kRecordedValueTail, buffer),
                      "capability_registry_hash", kSeverityHigh);
}

// An absent member or any other shape gives "production", and a string is taken as it stands. An
// object gives its "mode" member when that is a string, so {"governance_posture": {"mode": 3}}
// yields "production".
std::string governance_posture(const json::Value& registry) {
  const json::Value* posture = registry.find("governance_posture");
  if (posture == nullptr) return std::string(kDefaultPosture);
  if (posture->is_string()) return std::string(posture->as_string());
  if (std::optional<std::string_view> mode = posture->string_member("mode")) {
    return std::string(*mode);
  }
  return std::string(kDefaultPosture);
}

EnvCheck posture_check(const std::string& path, const Result<std::string>& registry_bytes) {
  if (!registry_bytes) return EnvCheck::failure(kSeverityHigh, registry_bytes.error());
  // The bytes were read raw for the digest, so the UTF-8 check that a text read would make is done
  // here.
  if (!platform::is_valid_utf8(*registry_bytes)) {
    return EnvCheck::failure(
        kSeverityHigh, fmt::format("failed to read capability registry {}: {}", path, kNotUtf8));
  }
  // Only the posture is wanted: the rest of the registry is checked, not kept.
  static constexpr std::string_view kPostureMember[] = {"governance_posture"};
  Result<json::Record> registry = json::parse_top_members(*registry_bytes, kPostureMember);
  if (!registry) {
    return EnvCheck::failure(
        kSeverityHigh,
        fmt::format("failed to parse capability registry {}: {}", path, registry.error()));
  }
  // The text is trimmed, then only ASCII letters are lower-cased, so " Developer " becomes
  // "developer" and fails. The normalised text is recorded as the mode on pass and failure alike.
  std::string mode(platform::trim_white_space(governance_posture((*registry)->root())));
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  EnvCheck check = mode == kDeveloperPosture
                       ? EnvCheck::failure(kSeverityHigh, std::string(kDeveloperDetail))
                       : EnvCheck::pass();
  check.extra.emplace("mode", json::Node(std::move(mode)));
  return check;
}

EnvCheck check_governance_posture(const std::string& capability_registry_path) {
  return posture_check(capability_registry_path,
                       read_capability_registry(capability_registry_path));
}

}  // namespace telmir::environment
