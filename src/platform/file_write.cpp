// Creating, replacing and appending to files whole, and the target of a path at a symbolic link.

#include "platform/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace telmir::platform {
namespace {

constexpr int kMaxLinks = 40;
constexpr std::string_view kNewFileInfix = ".new.";
constexpr std::size_t kTemporarySuffixLength = 6;  // mkstemp's XXXXXX

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* directory_or_here(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

// The process's umask; the system offers no way to read it without setting it.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Closes the descriptor, reporting what close says (a delayed write error, for instance).
Result<void> close_checked(UniqueFd fd) {
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  return {};
}

// Makes a new name in `dir` durable. A failure leaves a complete file, so it is not an error.
void sync_directory(const std::string& dir) {
  UniqueFd dfd(::open(directory_or_here(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return;
  [[maybe_unused]] const int synced = ::fsync(dfd.get());
}

Result<void> write_and_flush(int fd, std::string_view bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}

#ifdef O_TMPFILE
// The errors by which a file system says it has no unnamed files (older kernels take O_TMPFILE
// for O_DIRECTORY and say EISDIR).
bool unnamed_files_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Gives the unnamed file behind `fd` the name `target`; an error is the system's errno.
int link_unnamed(int fd, const std::string& target) {
  std::string reach = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, reach.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  // Without /proc the descriptor itself is linked, which needs more privilege.
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    err = errno;
  }
  return err;
}

Result<NewFile> create_unnamed(UniqueFd fd, const std::string& target, std::string_view bytes,
                               const BeforeLink& before_link) {
  if (auto w = write_and_flush(fd.get(), bytes); !w) return fail(w.error());
  if (before_link) before_link("/proc/self/fd/" + std::to_string(fd.get()));
  // linkat never replaces: a file that appeared at the name in the meantime wins.
  int err = link_unnamed(fd.get(), target);
  if (err == EEXIST) return NewFile::kAlreadyThere;
  if (err != 0) return fail(os_error_text(err));
  sync_directory(parent_path(target));
  return NewFile::kCreated;
}
#endif

Result<NewFile> create_named(const std::string& target, std::string_view bytes, unsigned mode,
                             const BeforeLink& before_link) {
  const std::string dir = parent_path(target);
  std::string temp =
      join_path(dir, "." + base_name(target) + std::string(kNewFileInfix) + "XXXXXX");
  // mkstemp creates the file 0600: nobody else can read it while it is written.
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return fail(os_error_text(errno));
  auto give_up = [&](std::string message) {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if ((mode & 07777) != 0600 && ::fchmod(fd.get(), mode & ~current_umask()) != 0) {
    return give_up(os_error_text(errno));
  }
  if (auto w = write_and_flush(fd.get(), bytes); !w) return give_up(w.error());
  if (auto closed = close_checked(std::move(fd)); !closed) return give_up(closed.error());
  if (before_link) before_link(temp);
  // link() never replaces: a file that appeared at the name in the meantime wins.
  int linked = ::link(temp.c_str(), target.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return NewFile::kAlreadyThere;
    return fail(os_error_text(err));
  }
  sync_directory(dir);
  return NewFile::kCreated;
}

bool is_temporary_suffix(std::string_view s) {
  return s.size() == kTemporarySuffixLength && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

Result<std::string> link_target(const std::string& path) {
  std::string current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat st {};
    // Whatever cannot be examined is where the write goes; the write reports what is wrong.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char text[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), text, sizeof text);
    if (n < 0) return current;
    if (static_cast<std::size_t>(n) == sizeof text) return fail(os_error_text(ENAMETOOLONG));
    std::string next(text, static_cast<std::size_t>(n));
    current = !next.empty() && next.front() == '/' ? std::move(next)
                                                   : join_path(parent_path(current), next);
  }
  return fail(os_error_text(ELOOP));
}

Result<NewFile> create_new_file(const std::string& path, std::string_view bytes, unsigned mode,
                                const BeforeLink& before_link, NewFileWay way) {
  auto target = link_target(path);
  if (!target) return fail(target.error());
#ifdef O_TMPFILE
  if (way == NewFileWay::kUnnamedWherePossible) {
    const std::string dir = parent_path(*target);
    UniqueFd fd(::open(directory_or_here(dir), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
    if (fd.get() >= 0) return create_unnamed(std::move(fd), *target, bytes, before_link);
    if (!unnamed_files_unsupported(errno)) return fail(os_error_text(errno));
  }
#else
  (void)way;  // every file is made the named way here
#endif
  return create_named(*target, bytes, mode, before_link);
}

void remove_stale_new_files(const std::string& path) {
  auto target = link_target(path);
  if (!target) return;
  const std::string dir = parent_path(*target);
  const std::string prefix = "." + base_name(*target) + std::string(kNewFileInfix);
  DIR* listing = ::opendir(directory_or_here(dir));
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (!is_temporary_suffix(name.substr(prefix.size()))) continue;
    // Best effort: a file that cannot be removed stays until a later start.
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0) continue;
  }
  ::closedir(listing);
}

Result<void> replace_file(const std::string& path, std::string_view bytes, unsigned mode) {
  // A name with a zero byte would be cut short at it: no such file can be meant.
  if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  auto target = link_target(path);
  if (!target) return fail(target.error());
  const std::string dir = parent_path(*target);
  std::string temp = join_path(dir, "." + base_name(*target) + ".tmp.XXXXXX");
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return fail(os_error_text(errno));
  auto give_up = [&](std::string message) {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  // mkstemp creates 0600; the file gets the mode a plain create would give it.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode) & ~current_umask()) != 0) {
    return give_up(os_error_text(errno));
  }
  if (auto w = write_and_flush(fd.get(), bytes); !w) return give_up(w.error());
  if (::rename(temp.c_str(), target->c_str()) != 0) return give_up(os_error_text(errno));
  // The rename itself reaches the disk with the directory.
  sync_directory(dir);
  return {};
}

Result<void> rewrite_file(const std::string& path, std::string_view bytes, unsigned mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  return close_checked(std::move(fd));
}

Result<void> append_and_close(UniqueFd fd, const std::string& path, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  const off_t before = st.st_size;
  // The error reported stays the one that made the append fail; a file that cannot be cut back
  // keeps the partial text.
  if (auto w = write_all(fd.get(), bytes); !w) {
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), before);
    return w;
  }
  // A close that fails may have lost what was written: the file is cut back the same way.
  if (auto closed = close_checked(std::move(fd)); !closed) {
    [[maybe_unused]] const int cut = ::truncate(path.c_str(), before);
    return closed;
  }
  return {};
}

}  // namespace telmir::platform
