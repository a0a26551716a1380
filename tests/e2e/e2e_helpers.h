/*
 * Helpers for end-to-end tests. They read the installation's governance chain line by line, count
 * its records that carry an ALLOW or DENY decision, and read a named check's status out of a QA
 * snapshot record. `expect_qa_chain_verifies` checks the QA chain twice: once with
 * `verify_qa_chain` and once by running the built telmirctl through the shell.
 */
#pragma once

// Shared pieces of the end-to-end tests.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "support/installation.h"
#include "support/qa_chain_file.h"

namespace telmir::testing {

// Records of the governance chain as the installation wrote them.
inline std::vector<json::Record> governance_records(Installation& inst) {
  std::vector<json::Record> out;
  for (const std::string& line : inst.chain().lines()) {
    auto r = json::parse(line);
    // Lines that do not parse are skipped, so callers see and count only the parsed records.
    if (r) out.push_back(*r);
  }
  return out;
}

inline bool is_decision(const json::Record& r) {
  auto d = r->root().string_member("policy_decision");
  // A record counts only if `policy_decision` is exactly ALLOW or DENY; a missing member or any
  // other value does not.
  return d == "ALLOW" || d == "DENY";
}

inline std::size_t count_decisions(Installation& inst) {
  std::size_t n = 0;
  for (const auto& r : governance_records(inst)) n += is_decision(r) ? 1 : 0;
  return n;
}

// Returns an empty string when `checks`, the named check or its `status` is absent, so these three
// cases look the same to the caller.
inline std::string check_status(const json::Record& snapshot, std::string_view check) {
  const json::Value* checks = snapshot->root().find("checks");
  if (checks == nullptr) return "";
  const json::Value* c = checks->find(check);
  if (c == nullptr) return "";
  return std::string(c->string_member("status").value_or(""));
}

inline bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& s : list) {
    if (s == item) return true;
  }
  return false;
}

// The QA chain verifies line by line under the installation's QA key, and the operator's
// verifier accepts it.
inline void expect_qa_chain_verifies(const Installation& inst) {
  auto n = verify_qa_chain(inst.qa_chain_path(), inst.qa_key_path());
  EXPECT_TRUE(n.has_value()) << n.error();
  // Paths are wrapped in single quotes so that spaces in them survive the shell that `std::system`
  // runs; success means a normal exit with status 0.
  std::string command = std::string("'") + TELMIRCTL_BINARY + "' verify --quiet --qa-chain '" +
                        inst.qa_chain_path() + "' --qa-key '" + inst.qa_key_path() + "'";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

}  // namespace telmir::testing
