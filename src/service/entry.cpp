/*
 * Collects the arguments after the program name and loads the configuration. It then runs either
 * one cycle or the service, printing any failure to standard error and mapping it to an exit
 * status.
 */
#include "service/entry.h"

#include <cstdio>
#include <string>

#include "config/config.h"
#include "service/run.h"

namespace telmir::service {
namespace {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int report(const std::string& message, int status) {
  print_line(message);
  return status;
}

}  // namespace

int program_main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const bool once = once_requested(args);

  auto config = config::load_config();
  if (!config) return report(config.error(), kExitConfigError);

  if (once) {
    auto done = run_once(*config, print_line);
    if (!done) return report(done.error(), kExitRunError);
    return kExitSuccess;
  }
  // run_service returns only on failure, so its message is always printed and the status is always
  // kExitRunError.
  return report(run_service(*config, print_line), kExitRunError);
}

}  // namespace telmir::service
