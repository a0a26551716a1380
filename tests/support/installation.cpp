/*
 * Builds a throwaway installation on disk for a test, then lets the test grow its governance
 * chain. The constructor creates the scratch and runtime LOGS directories and writes the proxy's
 * rules and registry, the chain events specification, a classifier stub and the key file. When
 * `write_chain` is set, it also generates a signed chain whose records carry the configuration's
 * digests. Later appends seal through the same `chain_` builder and add only the new lines to the
 * file, so the builder and the file stay in step while every append goes through it. Any failing
 * step throws `std::runtime_error`.
 */
#include "support/installation.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "support/layout.h"

namespace telmir::testing {
namespace {

// A fixed seed, so every installation signs with the same governance key.
constexpr std::string_view kGovernanceSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

constexpr std::string_view kChainEventsSpec =
    "elements:\n"
    "  - event: opaque_artifact_approval\n"
    "    required: [event_id, timestamp_utc]\n"
    "  - event: opaque_artifact_revocation\n"
    "    required: [event_id, timestamp_utc]\n";

chaingen::GovernanceSigner make_signer() {
  auto s = chaingen::GovernanceSigner::from_seed_hex(kGovernanceSeedHex);
  if (!s) throw std::runtime_error("governance seed: " + s.error());
  return *s;
}

// Unwraps a Result or throws with `what` as prefix, so a failed setup step names itself in the
// test's error.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
}

// The whole text in one write, as the proxy appends a record.
void append_in_one_write(const std::string& path, const std::string& text) {
  // O_APPEND puts the text at the end even after other writers; a short write throws only after
  // the descriptor is closed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("short append " + path);
}

}  // namespace

Installation::Installation(const InstallationOptions& options)
    : dir_("telmir-install"),
      layout_(installation_layout(dir_ / "repo")),
      options_(options),
      chain_(make_signer()) {
  std::filesystem::create_directories(scratch());
  std::filesystem::create_directories(runtime_dir() + "/LOGS");
  // The proxy's digests fetched here are reused for the generated chain and for every decision
  // spec.
  proxy_ = must(chaingen::example_proxy_configuration(), "proxy configuration");
  must(chaingen::write_proxy_configuration(proxy_, policy_rules_path(), capability_registry_path()),
       "write proxy configuration");
  write_text(chain_events_spec_path(), std::string(kChainEventsSpec));
  write_text(repo_root() + "/scripts/classifier.py", "# classifier\n");
  // The key file holds the seed of the signer that seals the chain, so the program can check its
  // signatures.
  write_text(governance_key_path(), chain_.signer().seed_hex() + "\n");

  // Without a chain, the configuration and key files still exist and `chain_` holds no generated
  // records.
  if (!options.write_chain) return;
  chaingen::ChainOptions co;
  co.records = options.generated_records;
  co.rng_seed = options.rng_seed;
  co.policy_rules_hash = proxy_.policy_rules_hash;
  co.capability_registry_hash = proxy_.capability_registry_hash;
  must(chaingen::generate_chain(chain_, co), "generate chain");
  must(chain_.write_file(decision_chain_path()), "write chain");
}

Env Installation::env() const {
  Env e{{"ORVANTE_REPO_ROOT", repo_root()}};
  if (options_.configure_signing_key) e["ORVANTE_SIGNING_KEY_PATH"] = governance_key_path();
  return e;
}

std::string Installation::append_record(json::Node record, const chaingen::Seal& seal) {
  // Count of lines before sealing; with 30 generated lines, `text_from(30)` yields only the new
  // record's text.
  std::size_t first = chain_.lines().size();
  json::Node sealed = must(chain_.append(std::move(record), seal), "seal record");
  append_in_one_write(decision_chain_path(), chain_.text_from(first));
  const json::Node* h = nullptr;
  // A missing or non-string `record_hash` gives an empty string.
  for (const auto& [k, v] : sealed.members()) {
    if (k == "record_hash") h = &v;
  }
  return h != nullptr && h->kind() == json::Kind::kString ? h->text() : std::string();
}

chaingen::DecisionSpec Installation::decision_spec() const {
  chaingen::DecisionSpec spec;
  spec.policy_rules_hash = proxy_.policy_rules_hash;
  spec.capability_registry_hash = proxy_.capability_registry_hash;
  return spec;
}

std::string Installation::append_decision(chaingen::DecisionSpec spec) {
  // Only unset digests are filled in; a spec that already holds one keeps it.
  if (!spec.policy_rules_hash) spec.policy_rules_hash = proxy_.policy_rules_hash;
  if (!spec.capability_registry_hash)
    spec.capability_registry_hash = proxy_.capability_registry_hash;
  return append_record(chaingen::make_decision(spec));
}

}  // namespace telmir::testing
