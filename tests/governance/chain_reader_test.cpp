/*
 * Tests for ChainReader, which follows a JSON-lines chain file across calls to read_new_records:
 * each call returns the records added since position() and appends them to chain_history(). A
 * scripted list of Steps writes, appends, replaces or removes the file and reads it through one
 * reader, checking what each read returns and how large the history becomes. Further tests check
 * that an unchanged length and modification time skip the read, that resets advance the history's
 * generation, that the returned records are the history's own objects, that failures carry exact
 * messages and leave the reader unchanged, and that a shared interop chain is read in full.
 */
#include "governance/chain_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "intake_fixture.h"

namespace telmir::governance {
namespace {

using intake_test::append_file;
using intake_test::replace_file;
using intake_test::str;
using intake_test::TempDir;
using intake_test::write_file;

// kWrite, kAppend and kReplace use the fixture's write_file, append_file and replace_file; the
// cases expect a replaced file to be read from its start even when it is longer.
enum class Op { kWrite, kAppend, kReplace, kRemove, kRead };

struct Step {
  Op op;
  std::string text = {};              // file content for kWrite / kAppend / kReplace
  std::vector<std::string> ids = {};  // kRead: the `id` of each returned record
  std::size_t history = 0;            // kRead: history size afterwards
  // An error step stops the checks there; ids and history are then not compared.
  std::string error = {};             // kRead: expected error prefix (then ids/history unchanged)
};

// Joins the records' ids with commas; the last case expects "<missing>" for records that are not
// objects.
std::string ids_of(const std::vector<json::Record>& records) {
  std::string out;
  for (const json::Record& r : records) out += (out.empty() ? "" : ",") + str(r->root(), "id");
  return out;
}
// Expected ids are joined the same way, so a mismatch prints both lists as one line each.
std::string ids_of(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

void run_steps(const std::vector<Step>& steps) {
  TempDir dir;
  const std::string path = dir.file("decision-chain.jsonl");
  // One reader serves every step, so position and history carry from one read to the next.
  ChainReader reader(path);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::kWrite:
        write_file(path, s.text);
        break;
      case Op::kAppend:
        append_file(path, s.text);
        break;
      case Op::kReplace:
        replace_file(path, s.text);
        break;
      case Op::kRemove:
        // The return value is not checked, and a missing file is a state the next read must
        // handle.
        std::remove(path.c_str());
        break;
      case Op::kRead: {
        // Saved so a failing read can be shown to leave position and history as they were.
        const std::uint64_t position_before = reader.position();
        const std::size_t history_before = reader.chain_history().size();
        auto got = reader.read_new_records();
        if (!s.error.empty()) {
          ASSERT_FALSE(got.has_value());
          // Only the prefix is compared, because the rest of the message holds location details.
          EXPECT_EQ(got.error().substr(0, s.error.size()), s.error) << got.error();
          EXPECT_EQ(reader.position(), position_before);
          EXPECT_EQ(reader.chain_history().size(), history_before);
          break;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        // The returned records are only those new in this read, not the whole history.
        EXPECT_EQ(ids_of(*got), ids_of(s.ids));
        // Total history after the read; a reset through truncation, removal or replacement makes
        // it shrink.
        EXPECT_EQ(reader.chain_history().size(), s.history);
        break;
      }
    }
  }
}

struct ReaderCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(ChainReader, FollowsTheChainThroughItsChanges) {
  const std::string a = R"({"id":"a"})"
                        "\n";
  const std::string b = R"({"id":"b"})"
                        "\n";
  const std::string c = R"({"id":"c"})"
                        "\n";
  const std::string d = R"({"id":"d"})"
                        "\n";
  // In the repaired-line case the rewrite a+b+c is longer and keeps a in front, so reading resumes
  // after a and returns b and c; the shorter write d is taken as a truncation. In the form-feed
  // case the line that was blank so far becomes "\f" followed by b's text once appended, and the
  // whole line fails to parse while the history stays at 1.
  const std::vector<ReaderCase> cases = {
      {"missing chain yields nothing, then its whole content once created",
       {{Op::kRead, "", {}, 0}, {Op::kWrite, a + b}, {Op::kRead, "", {"a", "b"}, 2}}},
      {"three records then one appended",
       {{Op::kWrite, a + b + c},
        {Op::kRead, "", {"a", "b", "c"}, 3},
        {Op::kAppend, d},
        {Op::kRead, "", {"d"}, 4},
        {Op::kRead, "", {}, 4}}},
      {"blank lines, a line of spaces and CRLF",
       {{Op::kWrite, "\n" + a + "   \n\t\n" +
                         R"({"id":"b"})"
                         "\r\n" +
                         "\r\n" + c},
        {Op::kRead, "", {"a", "b", "c"}, 3}}},
      {"last line without a line feed is a finished record when it parses",
       {{Op::kWrite, a + R"({"id":"b"})"},
        {Op::kRead, "", {"a", "b"}, 2},
        {Op::kAppend, "\n" + c},
        {Op::kRead, "", {"c"}, 3}}},
      {"bad line fails the read and is taken up once repaired, nothing twice",
       {{Op::kWrite, a},
        {Op::kRead, "", {"a"}, 1},
        {Op::kAppend, "not json\n" + c},
        {Op::kRead, "", {}, 0, "invalid governance JSON: "},
        {Op::kRead, "", {}, 0, "invalid governance JSON: "},
        {Op::kWrite, a + b + c},
        {Op::kRead, "", {"b", "c"}, 3}}},
      {"bad line in the first read keeps the reader empty",
       {{Op::kWrite, a + "{\"id\":\n" + b},
        {Op::kRead, "", {}, 0, "invalid governance JSON: "},
        {Op::kWrite, a + b},
        {Op::kRead, "", {"a", "b"}, 2}}},
      {"truncation empties the history and returns the whole new content",
       {{Op::kWrite, a + b + c},
        {Op::kRead, "", {"a", "b", "c"}, 3},
        {Op::kWrite, d},
        {Op::kRead, "", {"d"}, 1}}},
      {"a removed chain resets the reader",
       {{Op::kWrite, a + b},
        {Op::kRead, "", {"a", "b"}, 2},
        {Op::kRemove},
        {Op::kRead, "", {}, 0},
        {Op::kWrite, a + b},
        {Op::kRead, "", {"a", "b"}, 2}}},
      {"a replaced file of greater length is read from its start",
       {{Op::kWrite, a + b},
        {Op::kRead, "", {"a", "b"}, 2},
        {Op::kReplace, c + d + a},
        {Op::kRead, "", {"c", "d", "a"}, 3},
        {Op::kAppend, b},
        {Op::kRead, "", {"b"}, 4}}},
      {"a replaced file of equal length is read from its start",
       {{Op::kWrite, a + b},
        {Op::kRead, "", {"a", "b"}, 2},
        {Op::kReplace, c + d},
        {Op::kRead, "", {"c", "d"}, 2}}},
      {"an unfinished last line is left for the next read",
       {{Op::kWrite, a + R"({"id":"b)"},
        {Op::kRead, "", {"a"}, 1},
        {Op::kRead, "", {}, 1},
        {Op::kAppend, "\"}\n"},
        {Op::kRead, "", {"b"}, 2}}},
      {"a last line ending inside a UTF-8 character waits for the rest",
       {{Op::kWrite, a + "{\"id\":\"\xC3"},
        {Op::kRead, "", {"a"}, 1},
        {Op::kAppend, "\xA9\"}\n"},
        {Op::kRead, "", {"\xC3\xA9"}, 2}}},
      {"a last line that is blank so far is read whole once complete, as in one piece",
       {{Op::kWrite, a + "\f"},
        {Op::kRead, "", {"a"}, 1},
        {Op::kAppend, b},
        {Op::kRead, "", {}, 1, "invalid governance JSON: "}}},
      {"a terminated line that does not parse is still an error",
       {{Op::kWrite, a + "{\"id\":\"b\n"}, {Op::kRead, "", {}, 0, "invalid governance JSON: "}}},
      {"records that are not decisions or not objects stay in the history",
       {{Op::kWrite, a + "[1,2]\n\"text\"\n" + b},
        {Op::kRead, "", {"a", "<missing>", "<missing>", "b"}, 4}}},
  };
  // run_steps gives each case its own directory and reader.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_steps(c.steps);
  }
}

TEST(ChainReader, UnchangedLengthAndTimeAreNotReadAgain) {
  TempDir dir;
  const std::string path = dir.file("chain.jsonl");
  // The unfinished second line keeps the position before the end of the file.
  write_file(path, "{\"id\":\"a\"}\n{\"id\":\"bb");
  // The original times are kept so they can be put back after the rewrite.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ChainReader reader(path);
  // Only a is returned; the unfinished second line keeps the position at its start, byte 11.
  ASSERT_EQ(reader.read_new_records()->size(), 1u);
  // Same length and modification time, a finished record after the position: a reader that
  // opened the file would return it.
  write_file(path, "{\"id\":\"a\"}\n{\"i\":\"c\"}");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Restoring the access and modification times makes the file's stat look as before the rewrite.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto again = reader.read_new_records();
  ASSERT_TRUE(again.has_value()) << again.error();
  // Nothing is returned: with length and time unchanged the reader does not open the file.
  EXPECT_TRUE(again->empty());
  // A new modification time makes the reader look again.
  const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  auto third = reader.read_new_records();
  ASSERT_TRUE(third.has_value()) << third.error();
  ASSERT_EQ(third->size(), 1u);
  // The record from the rewrite, now finished, starts at the old position and is returned.
  EXPECT_EQ(str((*third)[0]->root(), "i"), "c");
}

// The generation changes only on resets: an append keeps it, while a shorter write and a
// replacement each add one.
TEST(ChainReader, ResetsAdvanceTheHistoryGeneration) {
  TempDir dir;
  const std::string path = dir.file("chain.jsonl");
  ChainReader reader(path);
  write_file(path, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
  ASSERT_TRUE(reader.read_new_records().has_value());
  const std::uint64_t g0 = reader.chain_history().generation();
  append_file(path, "{\"id\":\"c\"}\n");
  ASSERT_TRUE(reader.read_new_records().has_value());
  EXPECT_EQ(reader.chain_history().generation(), g0);
  write_file(path, "{\"id\":\"d\"}\n");
  ASSERT_TRUE(reader.read_new_records().has_value());
  EXPECT_EQ(reader.chain_history().generation(), g0 + 1);
  replace_file(path, "{\"id\":\"e\"}\n{\"id\":\"f\"}\n");
  ASSERT_TRUE(reader.read_new_records().has_value());
  EXPECT_EQ(reader.chain_history().generation(), g0 + 2);
  // After the replacement the history holds only the new file's two records.
  EXPECT_EQ(reader.chain_history().size(), 2u);
}

// The records returned by a read and those in the history are the same objects, not copies.
TEST(ChainReader, ReturnsTheSameRecordsItAppendsToTheHistory) {
  TempDir dir;
  const std::string path = dir.file("chain.jsonl");
  write_file(path, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
  ChainReader reader(path);
  auto got = reader.read_new_records();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].get(), reader.chain_history()[0].get());
  EXPECT_EQ((*got)[1].get(), reader.chain_history()[1].get());
}

TEST(ChainReader, FailuresCarryTheirMessagesAndLeaveTheReaderAsItWas) {
  TempDir dir;
  {
    const std::string not_dir = dir.file("plain");
    write_file(not_dir, "x");
    // A path beneath a regular file, so stat fails with "Not a directory".
    ChainReader reader(not_dir + "/chain.jsonl");
    auto got = reader.read_new_records();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "failed to stat governance chain " + not_dir + "/chain.jsonl: Not a directory");
  }
  {
    const std::string sub = dir.file("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
    // On a directory stat succeeds, and the error comes from the read instead.
    ChainReader reader(sub);
    auto got = reader.read_new_records();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "failed to read governance chain " + sub + ": Is a directory");
  }
  {
    const std::string path = dir.file("latin1.jsonl");
    // A lone 0xE9 byte is not valid UTF-8; the read fails and the position stays at 0.
    write_file(path, "{\"id\":\"caf\xE9\"}\n");
    ChainReader reader(path);
    auto got = reader.read_new_records();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "failed to read governance chain " + path + ": stream did not contain valid UTF-8");
    EXPECT_EQ(reader.position(), 0u);
  }
  {
    // Invalid UTF-8 anywhere is the read error, even behind a line that is not JSON.
    const std::string path = dir.file("mixed.jsonl");
    write_file(path, "not json\n{\"id\":\"caf\xE9\"}\n");
    ChainReader reader(path);
    auto got = reader.read_new_records();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "failed to read governance chain " + path + ": stream did not contain valid UTF-8");
  }
  {
    // The next read would start inside "é": the tail is not valid UTF-8.
    const std::string path = dir.file("shifted.jsonl");
    write_file(path, "{\"id\":\"a\"}\n");
    ChainReader reader(path);
    ASSERT_TRUE(reader.read_new_records().has_value());
    // 11 is the length of {"id":"a"} with its line feed.
    ASSERT_EQ(reader.position(), 11u);
    // The new content is 15 bytes, longer than 11, so reading resumes at byte 11, which is the
    // second byte of the second "é".
    write_file(path, "{\"id\":\"x\xC3\xA9\xC3\xA9\"}\n");
    auto got = reader.read_new_records();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "failed to read governance chain tail: stream did not contain valid UTF-8");
    // Position and history keep their state from the earlier successful read.
    EXPECT_EQ(reader.position(), 11u);
    EXPECT_EQ(reader.chain_history().size(), 1u);
  }
}

TEST(ChainReader, ReadsTheInteropChainLikeItsWriter) {
  // TELMIR_TEST_DATA_DIR is a macro supplied to the build that names the test data directory.
  const std::string path = std::string(TELMIR_TEST_DATA_DIR) + "/interop/decision-chain.jsonl";
  ChainReader reader(path);
  auto got = reader.read_new_records();
  ASSERT_TRUE(got.has_value()) << got.error();
  auto expected =
      platform::read_file(std::string(TELMIR_TEST_DATA_DIR) + "/interop/expected.jsonl");
  ASSERT_TRUE(expected.has_value());
  // The reader must return one record for each line that split_json_lines finds in the expected
  // file.
  EXPECT_EQ(got->size(), platform::split_json_lines(*expected).size());
}

}  // namespace
}  // namespace telmir::governance
