/*
 * Replaces a file whole. It creates a temporary file beside the path with mkstemp, gives it the
 * requested mode, writes and flushes it, then renames it over the path, so readers see either the
 * old bytes or the new ones.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace telmir::platform {
namespace {

mode_t current_umask() {
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Result<void> replace_file(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  std::string temp = path + ".tmp-XXXXXX";
  int raw = ::mkstemp(temp.data());
  if (raw < 0) return fail(os_error_text(errno));
  UniqueFd fd(raw);
  auto give_up = [&](int err) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };
  // mkstemp creates the file 0600, so the requested mode, less the umask, is applied here.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode) & ~current_umask()) != 0) return give_up(errno);
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return fail(written.error());
  }
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  // The rename itself reaches the disk with the directory.
  std::string dir = parent_path(path);
  UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed open or sync of the directory is ignored, because the renamed file is already
  // complete.
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return {};
}

}  // namespace telmir::platform
