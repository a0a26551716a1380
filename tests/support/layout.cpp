/*
 * Derives the default installation paths by running the program's own configuration loader over an
 * environment that answers only the repository root and, when given, the runtime directory.
 */
#include "support/layout.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace telmir::testing {

config::Config installation_layout(const std::string& repo_root, const std::string& runtime_dir) {
  // Every other name is unset, so its path takes the loader's default; an empty `runtime_dir`
  // counts as unset.
  const config::EnvSource env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "ORVANTE_REPO_ROOT") return repo_root;
    if (name == "ORVANTE_RUNTIME_DIR" && !runtime_dir.empty()) return runtime_dir;
    return std::nullopt;
  };
  Result<config::Config> config = config::load_config(env, stderr);
  if (!config) throw std::runtime_error("installation layout: " + config.error());
  return std::move(*config);
}

}  // namespace telmir::testing
