// How a record reaches the file: the writes of the process are watched through the linker's
// wrapping of write().
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "chain_fixture.h"

#ifdef TELMIR_WRAP_WRITE
namespace {

// State shared by the tests and the write wrapper; the tests turn active on only around the append
// being watched.
struct WriteWatch {
  bool active = false;
  std::size_t max_chunk = 0;  // 0: no limit; otherwise every write is cut short to this size
  // The bytes the disk still takes; once they are used up every write fails as on a full disk.
  std::optional<std::size_t> space;
  std::vector<std::string> writes;
};
// There is a single global instance because the wrapper is a free C function with no other way to
// reach test state.
WriteWatch g_watch;

}  // namespace

// With the linker wrapping write(), every call reaches __wrap_write, and __real_write is the real
// system call.
extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  // File descriptors 0 to 2 pass through untouched, so test output is neither recorded nor
  // limited.
  if (!g_watch.active || fd <= 2) return __real_write(fd, buf, n);
  // Lowering n makes the real write a short one, which the caller must then continue.
  if (g_watch.max_chunk != 0) n = std::min(n, g_watch.max_chunk);
  // For example, with space at 100 and a longer line, the first write passes 100 bytes and leaves
  // 0, and the next fails with ENOSPC.
  if (g_watch.space) {
    if (*g_watch.space == 0) {
      errno = ENOSPC;
      return -1;
    }
    n = std::min(n, *g_watch.space);
    *g_watch.space -= n;
  }
  // Only the bytes passed on are recorded, so joining the recorded writes gives what reached the
  // file.
  g_watch.writes.emplace_back(static_cast<const char*>(buf), n);
  return __real_write(fd, buf, n);
}
#endif

namespace telmir::qa {
namespace {

class OneWriteTest : public ChainTest {
 protected:
  void SetUp() override {
#ifndef TELMIR_WRAP_WRITE
    GTEST_SKIP() << "write() cannot be watched with this linker";
#endif
  }
#ifdef TELMIR_WRAP_WRITE
  // Resetting after each test keeps watching, chunk limits and space from carrying over into the
  // next test.
  void TearDown() override { g_watch = WriteWatch{}; }
#endif
};

#ifdef TELMIR_WRAP_WRITE
// On a fresh file, the one recorded write must equal the whole file and end with the line feed.
TEST_F(OneWriteTest, RecordAndItsLineFeedGoToTheFileInOneWrite) {
  QaChainWriter writer = open_writer();
  g_watch.active = true;
  auto done = append_backlog_warning(writer, 3, 4);
  g_watch.active = false;
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_EQ(g_watch.writes.size(), 1u);
  EXPECT_EQ(g_watch.writes[0], file_text());
  EXPECT_EQ(g_watch.writes[0].back(), '\n');
}

TEST_F(OneWriteTest, ShortWritesAreContinuedUntilTheWholeLineIsWritten) {
  QaChainWriter writer = open_writer();
  g_watch.active = true;
  // A 100-byte chunk limit forces several short writes; joined, they must still form exactly one
  // parsable record.
  g_watch.max_chunk = 100;
  auto done = append_backlog_warning(writer, 3, 4);
  g_watch.active = false;
  ASSERT_TRUE(done.has_value()) << done.error();
  std::string text = file_text();
  EXPECT_GT(g_watch.writes.size(), 1u);
  std::string joined;
  for (const auto& w : g_watch.writes) joined += w;
  EXPECT_EQ(joined, text);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(OneWriteTest, WriteThatStopsPartWayIsTakenBackAndTheNextStartContinuesTheChain) {
  QaChainWriter writer = open_writer();
  ASSERT_TRUE(append_backlog_warning(writer, 1, 4).has_value());
  const std::string before = file_text();
  const std::uint64_t sequence = writer.next_sequence();
  const std::optional<std::string> last_hash = writer.last_record_hash();

  g_watch.active = true;
  // With 100 bytes of room, part of the record lands before the disk reports full. The test
  // expects the file to be put back as it was, and the sequence and last hash to stay unchanged.
  g_watch.space = 100;
  auto failed = append_backlog_warning(writer, 2, 4);
  g_watch.active = false;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed to append QA chain record: No space left on device");
  ASSERT_FALSE(g_watch.writes.empty());
  EXPECT_EQ(g_watch.writes[0].size(), 100u) << "part of the record reached the file";
  EXPECT_EQ(file_text(), before) << "the chain holds only whole records";
  EXPECT_EQ(writer.next_sequence(), sequence);
  EXPECT_EQ(writer.last_record_hash(), last_hash);

  // A start with space again continues from the last whole record.
  auto next = open_qa_chain(chain_path(), test_key());
  ASSERT_TRUE(next.has_value()) << next.error();
  // A reopened writer takes its sequence and last hash from the last whole record in the file.
  EXPECT_EQ(next->next_sequence(), sequence);
  EXPECT_EQ(next->last_record_hash(), last_hash);
  ASSERT_TRUE(append_backlog_warning(*next, 2, 4).has_value());
  auto written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]->root().find("sequence")->number_text(), "2");
  EXPECT_EQ(written[1]->root().string_member("prev_record_hash"),
            written[0]->root().string_member("record_hash"));
}
#endif

}  // namespace
}  // namespace telmir::qa
