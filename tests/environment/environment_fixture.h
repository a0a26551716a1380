/*
 * Builds, in a fresh temporary directory, an installation whose policy rules, capability registry,
 * classifier script, QA signing key and two chains are set up so that a snapshot's checks can
 * pass. Installation::SetUp writes the files and hashes the rules and registry. It stores those
 * hashes in the first governance decision and seals both chains through ChainWriter, which links
 * each record to the previous record's hash. Tests then change governance_, call write_governance,
 * and call snapshot(). expected_tail and actual_tail turn a chain tail into compact lines or an
 * error string, so a test can compare them as plain strings.
 */
#pragma once

// A small installation in a temporary directory: policy rules, capability registry, classifier
// source, QA key and both chains, arranged so that every snapshot check passes, plus helpers to
// write hash-linked chains and to damage them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "config/config.h"
#include "environment/environment.h"
#include "json/value.h"
#include "key/key.h"
#include "platform/text.h"
#include "support/layout.h"

namespace telmir::environment::testing {

inline constexpr std::string_view kPolicyRules =
    R"({"version":2,"rules":[{"id":"allow_read_workspace","tool":"read_file"}],"_comment":"x"})";
inline constexpr std::string_view kRegistry =
    "{\"capabilities\":[\"read_file\"],\"governance_posture\":\"production\"}\n";

// Creating the parent directories first lets the fixture write to layout paths that do not exist
// yet. trunc replaces anything written there before.
inline void write_text(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Hash-linked records as both chains hold them.
class ChainWriter {
 public:
  // Links the record to the previous one, fills in its record hash and returns its line.
  std::string seal(json::Node record) {
    // The first record has no previous hash, so it gets no prev_record_hash field.
    if (last_hash_) record.set("prev_record_hash", *last_hash_);
    // The record hash is computed over the record with this field set to null. The real value is
    // filled in only afterwards.
    record.set("record_hash", nullptr);
    Result<std::string> hash = canonical::record_hash(record);
    // gtest's ASSERT macros only work in functions that return void, so EXPECT is used here.
    EXPECT_TRUE(hash.has_value());
    record.set("record_hash", *hash);
    // Saving the hash makes the next seal link to this record.
    last_hash_ = *hash;
    Result<std::string> line = canonical::canonical_json(record);
    EXPECT_TRUE(line.has_value());
    return *line;
  }
  void add(json::Node record) { lines_.push_back(seal(std::move(record))); }
  // The line is stored as given and last_hash_ is left alone, so the next add links past it. This
  // is useful for writing damaged chains.
  void add_raw(std::string line) { lines_.push_back(std::move(line)); }

  // The reference is mutable, so tests can edit, drop or reorder sealed lines and break the links
  // on purpose.
  std::vector<std::string>& lines() { return lines_; }
  const std::optional<std::string>& last_hash() const { return last_hash_; }
  // Every line, including the last, ends with a newline.
  std::string text() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::optional<std::string> last_hash_;
};

// An event has no record_type. n makes the event_id unique, for example 2 gives "evt-2".
inline json::Node event(std::string_view event_type, std::uint64_t n) {
  json::Node record = json::Node::object();
  record.set("event_type", std::string(event_type));
  record.set("event_id", "evt-" + std::to_string(n));
  return record;
}

inline json::Node decision(std::uint64_t n) {
  json::Node record = json::Node::object();
  record.set("record_type", "mediated_decision");
  record.set("policy_decision", "ALLOW");
  record.set("original_tool", "read_file");
  record.set("request_id", "req-" + std::to_string(n));
  return record;
}

// The path is ignored, so every path reports the same space. The two values multiply to mb MiB:
// 256 × 4096 = 1,048,576 bytes, so 500 gives 128,000 × 4096.
inline FileSystemSpaceQuery space_of_mb(std::uint64_t mb) {
  return [mb](const std::string&) -> Result<FileSystemSpace> {
    return FileSystemSpace{mb * 256, 4096};
  };
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "telmir-env-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory. The writable buffer of
    // pattern then holds the real name. ASSERT in SetUp skips the test body if this fails.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only the paths are copied from the shared layout. The other settings of config_ keep their
    // defaults, except tail_records.
    const config::Config layout =
        telmir::testing::installation_layout(root_ + "/repo", root_ + "/run");
    config_.repo_root = layout.repo_root;
    config_.runtime_dir = layout.runtime_dir;
    config_.qa_signing_key_path = layout.qa_signing_key_path;
    config_.policy_rules_path = layout.policy_rules_path;
    config_.capability_registry_path = layout.capability_registry_path;
    config_.decision_chain_path = layout.decision_chain_path;
    config_.qa_chain_path = layout.qa_chain_path;
    config_.tail_records = 100;
    write_text(config_.policy_rules_path, kPolicyRules);
    write_text(config_.capability_registry_path, kRegistry);
    write_text(config_.repo_root + "/scripts/classifier.py", "print('classify')\n");
    ASSERT_TRUE(key::ensure_qa_signing_key(config_.qa_signing_key_path).has_value());
    // The hashes are taken from the files just written, so the first decision matches the rules
    // and registry on disk.
    policy_hash_ = *compute_policy_rules_hash(config_.policy_rules_path);
    registry_hash_ = *compute_capability_registry_hash(config_.capability_registry_path);

    // Only the first decision carries the two hashes. The chain is decision, approval event,
    // decision, linked in that order.
    json::Node first = decision(1);
    first.set("policy_rules_hash", policy_hash_);
    first.set("capability_registry_hash", registry_hash_);
    governance_.add(std::move(first));
    governance_.add(event("opaque_artifact_approval", 2));
    governance_.add(decision(3));
    write_governance();
    // The QA chain starts with one snapshot record at sequence 1.
    json::Node qa = json::Node::object();
    qa.set("event_type", "qa_environmental_snapshot");
    qa.set("sequence", json::Node::from_u64(1));
    qa_.add(std::move(qa));
    write_text(config_.qa_chain_path, qa_.text());
  }

  void TearDown() override { std::filesystem::remove_all(root_); }

  // This rewrites the whole file from governance_. Tests call it after changing the writer's
  // lines.
  void write_governance() { write_text(config_.decision_chain_path, governance_.text()); }

  // With no argument, the free space reported is 500 MiB.
  EnvironmentSnapshot snapshot(std::uint64_t free_mb = 500) {
    return take_snapshot(config_, space_of_mb(free_mb));
  }

  std::string root_;
  config::Config config_;
  std::string policy_hash_;
  std::string registry_hash_;
  ChainWriter governance_;
  ChainWriter qa_;
};

// What a tail read must return: the last `limit` lines of the forward split, parsed in order,
// one compact line each; a line that does not parse gives "error: " + `error_prefix` + its
// message.
inline std::string expected_tail(std::string_view text, std::size_t limit,
                                 std::string_view error_prefix = "") {
  std::vector<platform::JsonLine> lines = platform::split_json_lines(text);
  std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    Result<json::Record> record = json::parse(lines[i].text);
    // Only lines inside the window are parsed, and the first one that fails replaces the whole
    // result.
    if (!record) return "error: " + std::string(error_prefix) + record.error();
    out += json::write_compact(record.value()->root()) + "\n";
  }
  return out;
}

// What `read_chain_tail` returns, in the same form.
inline std::string actual_tail(const std::string& path, std::size_t limit) {
  Result<std::vector<json::Record>> tail = read_chain_tail(path, limit);
  // The error string has no prefix, so an expected_tail built with the right error_prefix gives
  // the same text.
  if (!tail) return "error: " + tail.error();
  std::string out;
  for (const json::Record& record : *tail) out += json::write_compact(record->root()) + "\n";
  return out;
}

}  // namespace telmir::environment::testing
