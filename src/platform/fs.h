#pragma once

// Thin layer over the file system. Errors carry only the operating system's message; callers
// put it into their own templates.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace telmir::platform {

// The operating system's text for an errno value ("No such file or directory").
std::string os_error_text(int err);

struct FileStatus {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool is_regular = false;
  bool is_directory = false;
};

// Owns a file descriptor and closes it; movable, not copyable.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  // Hands the descriptor over, for a caller that closes it itself to see close's error.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Up to `length` bytes at `offset` (continuing after short reads and interruptions); fewer only
// at the end of the file. Returns the count read.
Result<std::size_t> read_at(int fd, char* out, std::size_t length, std::uint64_t offset);

// Writes every byte, continuing after short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// stat(2), following links.
Result<FileStatus> file_status(const std::string& path);
// The same, with nothing for a path where no file exists.
Result<std::optional<FileStatus>> existing_file_status(const std::string& path);

// Why an input that is not a regular file is refused.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// Why a text that is not UTF-8 is refused (the two wordings the callers' messages use).
inline constexpr std::string_view kStreamNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kFileNotUtf8 = "file is not valid UTF-8";

// A file opened for reading and the status of what it refers to.
struct OpenFile {
  UniqueFd fd;
  FileStatus status;
};

// Every input is opened here. Symbolic links are followed; only a regular file is accepted: a
// directory gives the system's text for reading one ("Is a directory"), anything else (a FIFO,
// a device, a socket) kNotRegularFile. A FIFO is opened without waiting for a writer, so the
// refusal never blocks, and a device that never ends (/dev/zero) is never read.
Result<OpenFile> open_regular_file(const std::string& path);

// Reads `fd` from `offset` to the end of the file, as seen then, into memory that
// `reserve(size, keep)` provides: room for `size` bytes whose first `keep` bytes are the ones
// read so far. `size_hint` is the first size asked for; a file that turned out longer is asked
// for again with more. Returns the count read. Memory that cannot be had (a size that comes
// from the file) is the error "Cannot allocate memory", not an exception.
template <class Reserve>
Result<std::size_t> read_to_end(int fd, std::uint64_t offset, std::size_t size_hint,
                                Reserve&& reserve);

// Reads `fd` from `offset` to the end of the file in pieces of up to `block.size()` bytes and
// hands each to `take`, which returns true to go on. Returns the offset after the last byte
// read.
template <class Take>
Result<std::uint64_t> read_pieces(int fd, std::uint64_t offset, std::span<char> block, Take&& take);

// The whole file.
Result<std::string> read_file(const std::string& path);

// The whole file as UTF-8 text; text that is not well-formed UTF-8 is the error `not_utf8`
// (its bytes are cleared before they are released: key files are read here too).
Result<std::string> read_text_file(const std::string& path,
                                   std::string_view not_utf8 = kStreamNotUtf8);

// Bytes followed by `kBufferPadding` zero bytes that belong to the buffer (for parsers that read
// ahead of the end).
inline constexpr std::size_t kBufferPadding = 64;
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  explicit PaddedBuffer(std::size_t size);
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  void shrink(std::size_t size) noexcept;  // new size <= size(); padding re-zeroed

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The whole file, or `length` bytes from `offset` (fewer when the file is shorter).
Result<PaddedBuffer> read_file_padded(const std::string& path);
// The whole file as UTF-8 text, padded; text that is not well-formed UTF-8 is the error
// `not_utf8`.
Result<PaddedBuffer> read_text_file_padded(const std::string& path,
                                           std::string_view not_utf8 = kStreamNotUtf8);
Result<PaddedBuffer> read_file_range_padded(const std::string& path, std::uint64_t offset,
                                            std::uint64_t length);

// The directory part of a path ("" when it has none): "a/b/c" -> "a/b", "/x" -> "/", "x" -> "".
std::string parent_path(const std::string& path);
// `base` joined with the relative `rest` by the platform separator; an empty base yields `rest`.
std::string join_path(const std::string& base, const std::string& rest);

// mkdir -p with mode 0777 before the umask; an existing directory is no error.
Result<void> create_directories(const std::string& path);

// The system's text for a failed allocation.
std::string out_of_memory_text();

template <class Reserve>
Result<std::size_t> read_to_end(int fd, std::uint64_t offset, std::size_t size_hint,
                                Reserve&& reserve) {
  try {
    std::size_t capacity = size_hint;
    char* data = reserve(capacity, std::size_t{0});
    std::size_t total = 0;
    for (;;) {
      Result<std::size_t> got = read_at(fd, data + total, capacity - total, offset + total);
      if (!got) return fail(got.error());
      total += *got;
      if (total < capacity) return total;
      // Full: one byte more shows whether the file goes on.
      char probe;
      Result<std::size_t> more = read_at(fd, &probe, 1, offset + total);
      if (!more) return fail(more.error());
      if (*more == 0) return total;
      capacity = capacity * 2 + 4096;
      data = reserve(capacity, total);
      data[total++] = probe;
    }
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_text());
  }
}

template <class Take>
Result<std::uint64_t> read_pieces(int fd, std::uint64_t offset, std::span<char> block,
                                  Take&& take) {
  for (;;) {
    Result<std::size_t> got = read_at(fd, block.data(), block.size(), offset);
    if (!got) return fail(got.error());
    if (*got == 0) return offset;
    offset += *got;
    if (!take(std::string_view(block.data(), *got))) return offset;
    if (*got < block.size()) return offset;
  }
}

}  // namespace telmir::platform
