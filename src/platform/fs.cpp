/*
 * Wraps POSIX file calls so each failure comes back as the system's error text in a Result. Reads
 * start at open_regular_file, which opens the path and checks the type of what it opened. The
 * whole-file readers pass the reported size to read_to_end as a first guess, with a reserve
 * callback that grows either a std::string or a PaddedBuffer; the range reader sizes one buffer
 * and calls read_at. The path helpers only split strings on '/'.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/text.h"

namespace telmir::platform {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> read_at(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    // pread leaves the descriptor's own offset alone, so each retry asks for the rest at offset
    // plus the bytes already read.
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write leaves the rest in `bytes` for the next turn; EINTR repeats the same call.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

namespace {

FileStatus status_of(const struct stat& st) {
  FileStatus s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
  s.mtime_ns =
      static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 500 give 2000000500.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  s.is_regular = S_ISREG(st.st_mode);
  s.is_directory = S_ISDIR(st.st_mode);
  return s;
}

// Clears bytes in a way the compiler may not leave out.
void clear_bytes(std::string& bytes) noexcept {
  // Stores through a volatile pointer cannot be dropped as dead, even though the string is freed
  // right after.
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

std::string out_of_memory_text() { return os_error_text(ENOMEM); }

Result<FileStatus> file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return status_of(st);
}

Result<std::optional<FileStatus>> existing_file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStatus>();
    return fail(os_error_text(errno));
  }
  return std::optional<FileStatus>(status_of(st));
}

Result<OpenFile> open_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
  // nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat st {};
  // The type comes from the open descriptor, not from a second stat of the path, so it describes
  // the file actually opened.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // Directories are checked first so they get the system's "Is a directory" text rather than
  // kNotRegularFile.
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  return OpenFile{std::move(fd), status_of(st)};
}

Result<std::string> read_file(const std::string& path) {
  Result<OpenFile> file = open_regular_file(path);
  if (!file) return fail(file.error());
  std::string bytes;
  auto reserve = [&](std::size_t size, std::size_t) {
    // Each size read_to_end asks for here is larger than the one before, so resize keeps the bytes
    // read so far; the buffer may move, hence the fresh pointer.
    bytes.resize(size);  // keeps what was read
    return bytes.data();
  };
  Result<std::size_t> got =
      read_to_end(file->fd.get(), 0, static_cast<std::size_t>(file->status.size), reserve);
  if (!got) return fail(got.error());
  // The file may have been shorter than its status said, so the string is cut to the bytes
  // actually read.
  bytes.resize(*got);
  return bytes;
}

Result<std::string> read_text_file(const std::string& path, std::string_view not_utf8) {
  Result<std::string> text = read_file(path);
  if (!text) return text;
  if (!is_valid_utf8(*text)) {
    clear_bytes(*text);
    return fail(std::string(not_utf8));
  }
  return text;
}

Result<PaddedBuffer> read_text_file_padded(const std::string& path, std::string_view not_utf8) {
  Result<PaddedBuffer> text = read_file_padded(path);
  if (!text) return text;
  if (!is_valid_utf8(text->view())) return fail(std::string(not_utf8));
  return text;
}

PaddedBuffer::PaddedBuffer(std::size_t size) : data_(new char[size + kBufferPadding]), size_(size) {
  std::memset(data_.get() + size, 0, kBufferPadding);
}

void PaddedBuffer::shrink(std::size_t size) noexcept {
  // A larger size is ignored. Zeroing from the new end covers bytes that held data, so view() is
  // still followed by kBufferPadding zeros.
  if (size > size_) return;
  size_ = size;
  std::memset(data_.get() + size, 0, kBufferPadding);
}

Result<PaddedBuffer> read_file_range_padded(const std::string& path, std::uint64_t offset,
                                            std::uint64_t length) {
  Result<OpenFile> file = open_regular_file(path);
  if (!file) return fail(file.error());
  // No more than the file holds past `offset`: the length may come from elsewhere.
  const std::uint64_t available = file->status.size > offset ? file->status.size - offset : 0;
  try {
    PaddedBuffer buf(static_cast<std::size_t>(std::min(length, available)));
    auto n = read_at(file->fd.get(), buf.data(), buf.size(), offset);
    if (!n) return fail(n.error());
    buf.shrink(*n);
    return buf;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_text());
  }
}

Result<PaddedBuffer> read_file_padded(const std::string& path) {
  Result<OpenFile> file = open_regular_file(path);
  if (!file) return fail(file.error());
  PaddedBuffer buf;
  auto reserve = [&](std::size_t size, std::size_t keep) {
    // Each grow allocates a fresh padded buffer, copies the `keep` bytes read so far and frees the
    // old one.
    PaddedBuffer grown(size);
    if (keep > 0) std::memcpy(grown.data(), buf.data(), keep);
    buf = std::move(grown);
    return buf.data();
  };
  Result<std::size_t> got =
      read_to_end(file->fd.get(), 0, static_cast<std::size_t>(file->status.size), reserve);
  if (!got) return fail(got.error());
  buf.shrink(*got);
  return buf;
}

std::string parent_path(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  // Collapse the separators in front of the last component.
  while (pos > 0 && path[pos - 1] == '/') --pos;
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string join_path(const std::string& base, const std::string& rest) {
  if (base.empty()) return rest;
  if (base.back() == '/') return base + rest;
  return base + "/" + rest;
}

Result<void> create_directories(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(EEXIST));
  }
  std::string parent = parent_path(path);
  // Parents are created first; the recursion ends at a path with no directory part or at one that
  // already exists.
  if (!parent.empty() && parent != path) {
    auto r = create_directories(parent);
    if (!r) return r;
  }
  // EEXIST is accepted because another process may create the same directory between the stat and
  // the mkdir.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return {};
}

}  // namespace telmir::platform
