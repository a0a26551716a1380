// The verifier reads a chain as a stream of lines: batches end anywhere, lines longer than it
// holds are reported without being held, and bytes appended after it opened the file are left
// for the next run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/temp_dir.h"
#include "verify/internal.h"

namespace telmir::verify::detail {
namespace {

using testing::TempDir;

// Drains the stream into one list. Each `next_batch` call must succeed, and the first empty batch
// marks the end of the file. Each line's text is also copied into `texts`, which the tests compare
// against what was written.
std::vector<RawLine> read_all(LineStream& stream, std::vector<std::string>& texts) {
  std::vector<RawLine> all;
  std::vector<RawLine> batch;
  for (;;) {
    EXPECT_TRUE(stream.next_batch(batch));
    if (batch.empty()) break;
    for (auto& l : batch) {
      texts.emplace_back(l.text);
      all.push_back(l);
    }
  }
  return all;
}

TEST(LineStream, LinesAcrossManyBatchesComeOutWholeWithTheirOffsets) {
  TempDir dir;
  std::mt19937 rng(11);
  std::string text;
  std::vector<std::string> expected;
  // Keeps adding lines until the text covers at least three batches. Each line is up to 8999
  // copies of one letter, and a length of 0 gives an empty line. Many lines therefore straddle the
  // batch boundaries.
  while (text.size() < 3 * kBatchBytes) {
    std::string line(rng() % 9000, 'a' + static_cast<char>(rng() % 26));
    expected.push_back(line);
    text += line + "\n";
  }
  // A last line without a line feed must still come out, as one more line with `terminated` false.
  text += "tail";
  testing::write_text(dir.file("c"), text);
  auto stream = LineStream::open(dir.file("c"));
  ASSERT_TRUE(stream);
  std::vector<std::string> texts;
  auto lines = read_all(*stream, texts);
  ASSERT_EQ(lines.size(), expected.size() + 1);
  // Offsets are byte positions. Each line starts one byte past the end of the previous line,
  // counting its line feed, and line numbers start at 1.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(texts[i], expected[i]) << i;
    EXPECT_EQ(lines[i].offset, offset);
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_TRUE(lines[i].terminated);
    offset += expected[i].size() + 1;
  }
  EXPECT_EQ(texts.back(), "tail");
  EXPECT_FALSE(lines.back().terminated);
}

TEST(LineStream, ALineLongerThanItHoldsIsReportedWithItsLength) {
  TempDir dir;
  // Longer than both the held-line limit and a whole batch. The second copy ends the file without
  // a line feed, so an oversized line is also tested at end of file.
  std::string huge(kMaxHeldLine + kBatchBytes + 5, 'x');
  testing::write_text(dir.file("c"), "a\n" + huge + "\nb\n" + huge);
  auto stream = LineStream::open(dir.file("c"));
  ASSERT_TRUE(stream);
  std::vector<std::string> texts;
  auto lines = read_all(*stream, texts);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(texts[0], "a");
  EXPECT_TRUE(lines[1].oversized);
  EXPECT_EQ(lines[1].length, huge.size());
  // After "a\n" the huge line starts at byte 2. "b" starts after the huge line and its line feed:
  // 2 + size + 1.
  EXPECT_EQ(lines[1].offset, 2u);
  EXPECT_EQ(texts[2], "b");
  EXPECT_EQ(lines[2].offset, 2u + huge.size() + 1);
  EXPECT_TRUE(lines[3].oversized);
  EXPECT_FALSE(lines[3].terminated);
}

TEST(LineStream, BytesAppendedAfterOpeningAreNotRead) {
  TempDir dir;
  testing::write_text(dir.file("c"), "one\ntwo\n");
  auto stream = LineStream::open(dir.file("c"));
  ASSERT_TRUE(stream);
  // These bytes are appended after `open`, so the stream stops at the end it saw when the file was
  // opened.
  testing::append_text(dir.file("c"), "three\n");
  std::vector<std::string> texts;
  read_all(*stream, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace telmir::verify::detail
