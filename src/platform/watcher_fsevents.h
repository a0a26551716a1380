#pragma once

// The FSEvents backend of the file watcher: the platform's watcher on macOS, and available
// elsewhere in builds against the FSEvents stand-in (for its tests).

#include <memory>

#include "platform/result.h"
#include "platform/watcher.h"

namespace telmir::platform {

Result<std::unique_ptr<FileWatcher>> create_fsevents_watcher(FileWatcher::Handler handler);

}  // namespace telmir::platform
