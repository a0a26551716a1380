#include "governance/chain_reader.h"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::governance {

static_assert(platform::kBufferPadding >= json::kPadding,
              "lines read in pieces carry the padding the JSON reader reads ahead into");

// What one read found: the records, and where the next read starts.
struct ChainReader::Batch {
  std::vector<json::Record> records;
  std::uint64_t consumed_end = 0;  // file offset
  std::uint64_t feeds = 0;         // line feeds read before consumed_end
};

ChainReader::ChainReader(std::string path, std::size_t piece_bytes)
    : path_(std::move(path)), piece_bytes_(piece_bytes) {}

void ChainReader::reset() {
  last_modified_.reset();
  last_length_ = 0;
  position_ = 0;
  lines_before_position_ = 0;
  device_ = 0;
  inode_ = 0;
  if (!history_.records_.empty()) {
    history_.records_.clear();
    arena_.restart();
    ++history_.generation_;
  }
}

// Parses while it reads: only the lines of one piece (or one long line) are in memory at once.
// Nothing of the reader changes here.
Result<ChainReader::Batch> ChainReader::read_from(std::uint64_t start) {
  auto read_error = [&](std::string_view what) {
    if (start == 0) return fmt::format("failed to read governance chain {}: {}", path_, what);
    return fmt::format("failed to read governance chain tail: {}", what);
  };
  Result<platform::OpenFile> file = platform::open_regular_file(path_);
  if (!file && start == 0) return fail(read_error(file.error()));
  if (!file) {
    return fail(fmt::format("failed to open governance chain {}: {}", path_, file.error()));
  }
  const std::uint64_t first_line = (start == 0 ? 0 : lines_before_position_) + 1;
  platform::JsonLinesReader lines(file->fd.get(), start, first_line, piece_bytes_);
  Batch batch;
  std::optional<std::string> invalid;  // the first line that does not parse
  for (;;) {
    Result<std::optional<platform::FileLine>> line = lines.next();
    if (!line) return fail(read_error(line.error()));
    if (!*line) break;
    const platform::FileLine& at = **line;
    if (invalid) {
      // Every byte outside the lines is ASCII and the JSON reader refuses invalid UTF-8, so
      // invalid UTF-8 shows up as a line that does not parse. Once one did, the rest of the
      // whole lines is checked, so that invalid UTF-8 anywhere is the read error it is.
      if (at.terminated && !platform::is_valid_utf8(at.text)) {
        return fail(read_error(platform::kStreamNotUtf8));
      }
      continue;
    }
    // A line that does not parse is reported at its line and byte in the file.
    Result<json::Record> parsed =
        json::parse_padded(at.text, arena_, json::FilePosition{at.number, at.offset});
    if (parsed) {
      batch.records.push_back(std::move(*parsed));
      // A last line without a line feed that parses is a finished record.
      if (!at.terminated) batch.consumed_end = lines.read_end();
      continue;
    }
    // A last line without a line feed that does not parse may be a record the proxy is still
    // writing (it may end inside a UTF-8 character): it waits for the rest of its bytes.
    if (!at.terminated) break;
    if (!platform::is_valid_utf8(at.text)) return fail(read_error(platform::kStreamNotUtf8));
    invalid = fmt::format("invalid governance JSON: {}", parsed.error());
  }
  if (invalid) return fail(std::move(*invalid));
  if (batch.consumed_end == 0) batch.consumed_end = lines.after_last_feed();
  batch.feeds = lines.feeds();
  return batch;
}

Result<std::vector<json::Record>> ChainReader::read_new_records() {
  Result<std::optional<platform::FileStatus>> status = platform::existing_file_status(path_);
  if (!status) {
    return fail(fmt::format("failed to stat governance chain {}: {}", path_, status.error()));
  }
  if (!*status) {
    reset();
    return std::vector<json::Record>{};
  }
  const platform::FileStatus& now = **status;

  // Another file at the path (log rotation) is read from its start, like a truncated one; the
  // identity is compared first, since the new file may match the old length and time.
  bool restart = last_modified_ && (now.device != device_ || now.inode != inode_);
  if (!restart && last_modified_ && *last_modified_ == now.mtime_ns && last_length_ == now.size) {
    return std::vector<json::Record>{};
  }
  if (now.size < position_) restart = true;
  const std::uint64_t start = restart ? 0 : position_;

  Batch batch;
  try {
    Result<Batch> read = read_from(start);
    if (!read) return fail(read.error());
    batch = std::move(*read);
    // Room for the new records now, so that nothing below can fail.
    history_.records_.reserve((restart ? 0 : history_.records_.size()) + batch.records.size());
  } catch (const std::bad_alloc&) {
    const std::string what = platform::out_of_memory_text();
    if (start == 0) return fail(fmt::format("failed to read governance chain {}: {}", path_, what));
    return fail(fmt::format("failed to read governance chain tail: {}", what));
  }

  if (restart) reset();
  last_modified_ = now.mtime_ns;
  last_length_ = now.size;
  lines_before_position_ = (start == 0 ? 0 : lines_before_position_) + batch.feeds;
  position_ = batch.consumed_end;
  device_ = now.device;
  inode_ = now.inode;
  history_.records_.insert(history_.records_.end(), batch.records.begin(), batch.records.end());
  return std::move(batch.records);
}

}  // namespace telmir::governance
