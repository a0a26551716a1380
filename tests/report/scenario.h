#pragma once

// An installation whose QA chain holds what a report must show: a healthy first cycle with SPC
// findings and a behavioural finding, then a cycle in which element verification finds a
// licence-like token, raises CR-CRIT-002 and records an unhealthy snapshot.

#include <gtest/gtest.h>

#include <string>

#include "chain_generator.h"
#include "json/value.h"
#include "report/report.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/qa_chain_file.h"

namespace telmir::testing {

struct ReportScenario {
  Installation inst;
  Env env;

  ReportScenario() {
    env = inst.env();
    env["ORVANTE_TELMIR_SPC_MIN_DECISIONS"] = "5";
    env["ORVANTE_TELMIR_BEHAVIORAL_MIN_DECISIONS"] = "5";
  }

  // Both cycles; false (with a test failure) when telmir did not finish one.
  bool run() {
    auto first = run_once(env, inst.scratch());
    EXPECT_EQ(first.status, 0) << first.err;
    json::Node d = chaingen::make_decision(inst.decision_spec());
    d.set("license", json::Node("abcdefghijklmnopqrstu.ABCDEFGHIJKLMNOPQRSTU"));
    inst.append_record(std::move(d));
    auto second = run_once(env, inst.scratch());
    EXPECT_EQ(second.status, 0) << second.err;
    return first.status == 0 && second.status == 0;
  }

  report::ReportSources sources() const {
    report::ReportSources s;
    s.repo_root = inst.repo_root();
    s.runtime_dir = inst.runtime_dir();
    s.governance_chains = {inst.decision_chain_path()};
    s.qa_chain_path = inst.qa_chain_path();
    s.spc_baseline_path = inst.spc_baseline_path();
    return s;
  }
};

}  // namespace telmir::testing
