#pragma once

// Runs the built telmirctl with a controlled environment (every ORVANTE_ and GOV_ variable
// removed, then the given ones set) in a working directory, and keeps what it printed.

#include <map>
#include <string>
#include <vector>

namespace telmir::testing {

struct CtlResult {
  int status = -1;
  std::string out;
  std::string err;
};

CtlResult run_ctl(const std::vector<std::string>& args, const std::string& work_dir,
                  const std::map<std::string, std::string>& env = {});

}  // namespace telmir::testing
