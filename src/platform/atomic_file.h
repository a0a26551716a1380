#pragma once

// Replacing a file whole: readers see the old content or the new one, never a mixture.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace telmir::platform {

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and renames it over
// `path`. The new file gets `mode` (reduced by the umask). On failure `path` is untouched and
// the temporary file removed. The error is the operating system's text.
Result<void> replace_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace telmir::platform
