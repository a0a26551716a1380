#pragma once

// The installation layout as the configuration code derives it, so fixtures follow the
// program's own defaults instead of spelling the paths out again.

#include <string>

#include "config/config.h"

namespace telmir::testing {

// The configuration for an environment that names only the repository root and, when not empty,
// the runtime directory; every other path takes its default below them.
config::Config installation_layout(const std::string& repo_root,
                                   const std::string& runtime_dir = {});

}  // namespace telmir::testing
