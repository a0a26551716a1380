// The readiness marker file and the readiness line.

#include "service/readiness.h"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "platform/file_write.h"
#include "platform/fs.h"

namespace telmir::service {
namespace {

constexpr std::string_view kMarker = "ready\n";
constexpr std::string_view kReadyLine = "telmir ready\n";

// The line, flushed at once: in service mode the process keeps running and whoever waits for
// this line reads it from a pipe.
Result<void> print_ready_line(std::FILE* out) {
  errno = 0;
  const bool written =
      std::fwrite(kReadyLine.data(), 1, kReadyLine.size(), out) == kReadyLine.size() &&
      std::fflush(out) == 0;
  if (written) return {};
  const int err = errno != 0 ? errno : EIO;
  return fail(fmt::format("failed to write readiness line: {}", platform::os_error_text(err)));
}

}  // namespace

Result<void> write_readiness_marker(const config::Config& config) {
  return write_readiness_marker(config.ready_file, stdout);
}

Result<void> write_readiness_marker(const std::optional<std::string>& ready_file, std::FILE* out) {
  if (ready_file) {
    std::string dir = platform::parent_path(*ready_file);
    if (!dir.empty()) {
      auto made = platform::create_directories(dir);
      if (!made) {
        return fail(fmt::format("failed to create readiness directory {}: {}", dir, made.error()));
      }
    }
    // Rewritten in place (created 0666 before the umask).
    auto written = platform::rewrite_file(*ready_file, kMarker, 0666);
    if (!written) {
      return fail(
          fmt::format("failed to write readiness marker {}: {}", *ready_file, written.error()));
    }
  }
  return print_ready_line(out);
}

}  // namespace telmir::service
