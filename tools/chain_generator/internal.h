// Helpers shared by the chain generator's files; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace telmir::chaingen::detail {

// Writes the bytes to the file opened with the C `mode` ("wb" or "ab").
Result<void> write_bytes(const std::string& path, std::string_view bytes, const char* mode);

}  // namespace telmir::chaingen::detail
