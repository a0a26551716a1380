// The proxy's configuration: an example rule set and capability registry, the digests the proxy
// records of them, and writing both files.

#include <fmt/format.h>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "chain_generator/chain_generator.h"
#include "chain_generator/internal.h"
#include "platform/fs.h"

namespace telmir::chaingen {

// Builds the example configuration and its two digests, and fails only when the rule text does not
// parse or its policy hash cannot be computed.
Result<ProxyConfiguration> example_proxy_configuration() {
  ProxyConfiguration c;
  c.policy_rules_text = R"({
  "_comment": "policy rules of the example installation",
  "version": 3,
  "default_decision": "DENY",
  "rules": [
    {"id": "allow_read_workspace", "tools": ["read_file", "list_dir", "search_code"], "decision": "ALLOW"},
    {"id": "allow_write_workspace", "tools": ["write_file"], "decision": "ALLOW"},
    {"id": "approved_lookup", "tools": ["http_get", "send_email"], "decision": "ALLOW", "requires_approval": true},
    {"id": "deny_destructive", "tools": ["delete_file", "run_shell"], "decision": "DENY"}
  ],
  "negative_constraints": [
    {"id": "no_secret_exfiltration", "description": "never send credentials off the host"}
  ]
}
)";
  c.capability_registry_text = R"({
  "version": 2,
  "governance_posture": "production",
  "capabilities": {
    "read_file": {"category": "read"},
    "list_dir": {"category": "read"},
    "search_code": {"category": "read"},
    "write_file": {"category": "write"},
    "http_get": {"category": "network"},
    "send_email": {"category": "communication"},
    "delete_file": {"category": "destructive"},
    "run_shell": {"category": "execute"}
  }
}
)";
  // The rule digest comes from the parsed tree through canonical::policy_hash, not from the
  // literal text, so it cannot be taken until the text has parsed.
  auto rules = json::parse(c.policy_rules_text);
  if (!rules) return fail(rules.error());
  auto hash = canonical::policy_hash((*rules)->root());
  if (!hash) return fail(hash.error());
  c.policy_rules_hash = *hash;
  // The registry digest, by contrast, is taken over the literal's exact bytes, trailing newline
  // included, so any edit to that text, even to spacing, changes it.
  c.capability_registry_hash = canonical::sha256_digest(c.capability_registry_text);
  return c;
}

// Writes the rules file first and then the registry, creating each parent directory beforehand; it
// stops at the first failure, so the rules file may be written while the registry is not.
Result<void> write_proxy_configuration(const ProxyConfiguration& config,
                                       const std::string& policy_rules_path,
                                       const std::string& capability_registry_path) {
  // The pairs hold pointers, so building the initializer list copies neither text.
  for (const auto& [path, text] :
       {std::pair{&policy_rules_path, &config.policy_rules_text},
        std::pair{&capability_registry_path, &config.capability_registry_text}}) {
    const std::string dir = platform::parent_path(*path);
    // A bare file name has an empty parent, and then no directory is created.
    if (!dir.empty()) {
      auto made = platform::create_directories(dir);
      if (!made) return fail(fmt::format("cannot create {}: {}", dir, made.error()));
    }
    auto written = detail::write_bytes(*path, *text, "wb");
    // A failed write is returned as it is, keeping the message from write_bytes.
    if (!written) return written;
  }
  return {};
}
}  // namespace telmir::chaingen
