#include "report/chain_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/fs.h"
#include "platform/text.h"

namespace telmir::report {
namespace {

constexpr std::uint64_t kPieceBytes = std::uint64_t{8} << 20;

std::uint64_t count_line_feeds(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

Result<StreamStats> stream_chain(const std::string& path, std::string_view what,
                                 const std::function<void(const ChainLine&)>& visit,
                                 const ByteProgress& progress) {
  auto status = platform::file_status(path);
  if (!status) return fail(fmt::format("failed to read {} {}: {}", what, path, status.error()));
  const std::uint64_t size = status->size;
  StreamStats stats;
  std::uint64_t offset = 0;       // file offset of the piece's first byte
  std::uint64_t line_number = 1;  // of the piece's first byte
  while (offset < size) {
    auto piece = platform::read_file_range_padded(path, offset, kPieceBytes);
    if (!piece) return fail(fmt::format("failed to read {} {}: {}", what, path, piece.error()));
    std::string_view text = piece->view();
    if (text.empty()) break;
    const bool at_end = offset + text.size() >= size;
    // Only whole lines: the partial last line is read again with the next piece.
    if (!at_end) {
      const auto last_lf = text.rfind('\n');
      if (last_lf == std::string_view::npos) {
        // A line longer than a piece: read it whole.
        auto whole = platform::read_file_range_padded(path, offset, size - offset);
        if (!whole) return fail(fmt::format("failed to read {} {}: {}", what, path, whole.error()));
        piece = std::move(whole);
        text = piece->view();
        const auto lf = text.find('\n');
        if (lf != std::string_view::npos) piece->shrink(lf + 1);
        text = piece->view();
      } else {
        piece->shrink(last_lf + 1);
        text = piece->view();
      }
    }
    std::size_t pos = 0;
    std::size_t counted_to = 0;
    while (auto line = platform::next_json_line(text, pos)) {
      line_number += count_line_feeds(text.substr(counted_to, line->offset - counted_to));
      counted_to = line->offset;
      ChainLine out;
      out.line_number = line_number;
      out.offset = offset + line->offset;
      ++stats.records;
      // Lines end inside the padded piece, so the reader may read past them.
      auto parsed = json::parse_padded(line->text);
      if (parsed) {
        out.record = std::move(*parsed);
      } else {
        ++stats.unreadable_lines;
      }
      visit(out);
    }
    line_number += count_line_feeds(text.substr(counted_to));
    offset += text.size();
    stats.bytes = offset;
    if (progress) progress(offset, size);
  }
  return stats;
}

}  // namespace telmir::report
