// A disk that fills up while a record is appended: the chain keeps only whole records, and the
// next start with space continues it. The disk is a small tmpfs mounted for the test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chain_fixture.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace telmir::qa {
namespace {

constexpr std::size_t kPageBytes = 4096;

class FullDiskTest : public ChainTest {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "a small file system is mounted with Linux's tmpfs";
#else
    disk_ = dir_.file("disk");
    std::filesystem::create_directory(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
#endif
  }
  void TearDown() override {
#ifdef __linux__
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
#endif
  }

  // Fills the disk with a file of its own; returns the file's path.
  std::string fill_disk() const {
    std::string filler = disk_ + "/filler";
#ifdef __linux__
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string block(kPageBytes, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
#endif
    return filler;
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AppendOnAFullDiskLeavesOnlyWholeRecordsAndTheNextStartContinues) {
  const std::string path = disk_ + "/LOGS/qa-chain.jsonl";
  auto writer = open_qa_chain(path, test_key());
  ASSERT_TRUE(writer.has_value()) << writer.error();
  for (std::uint64_t depth = 1; depth <= 3; ++depth) {
    ASSERT_TRUE(append_backlog_warning(*writer, depth, 100).has_value());
  }
  const std::string filler = fill_disk();

  // The chain's last page takes records until one no longer fits: that one is cut short.
  std::string before;
  Result<json::Node> appended = fail("nothing appended yet");
  for (std::uint64_t depth = 4; depth < 100; ++depth) {
    before = read_text(path);
    appended = append_backlog_warning(*writer, depth, 100);
    if (!appended) break;
  }
  ASSERT_FALSE(appended.has_value()) << "the disk never filled up";
  EXPECT_EQ(appended.error(), "failed to append QA chain record: No space left on device");
  EXPECT_NE(before.size() % kPageBytes, 0u) << "the failed record had room for a part of it";
  EXPECT_EQ(read_text(path), before) << "the chain holds only whole records";
  const std::uint64_t next_sequence = writer->next_sequence();

  // Space again, and a new start: the chain is continued from its last whole record.
  std::filesystem::remove(filler);
  auto restarted = open_qa_chain(path, test_key());
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(restarted->next_sequence(), next_sequence);
  ASSERT_TRUE(append_backlog_warning(*restarted, 1, 100).has_value());

  std::vector<json::Record> chain;
  const std::string text = read_text(path);
  for (const auto& line : platform::split_json_lines(text)) {
    auto record = json::parse(line.text);
    ASSERT_TRUE(record.has_value()) << record.error();
    chain.push_back(*record);
  }
  ASSERT_EQ(chain.size(), next_sequence);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chain[i]->root().find("sequence")->number_text(), std::to_string(i + 1));
    EXPECT_EQ(chain[i]->root().string_member("prev_record_hash"),
              chain[i - 1]->root().string_member("record_hash"));
  }
}

}  // namespace
}  // namespace telmir::qa
