// Reading inputs: only regular files, never waiting, never reading without end; JSON Lines read
// piece by piece exactly as a whole text is split.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace telmir::platform {
namespace {

using testing::TempDir;

// Runs `op` in a child process and returns what it returned, or "<no answer>" when it did not
// end within five seconds (it is then killed): a read that blocks must fail the test, not hang
// it.
std::string bounded(const std::function<std::string()>& op) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string answer = op();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  bool ended = false;
  pollfd p{fds[0], POLLIN, 0};
  while (!ended && ::poll(&p, 1, 5000) > 0) {
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) ended = true;
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return ended ? answer : "<no answer>";
}

template <class T>
std::string error_or_ok(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

TEST(ReadingInputs, OnlyRegularFilesAreReadAndNothingWaits) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.file("zero");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string regular = dir.file("regular");
  testing::write_text(regular, "text\n");
  const std::string linked = dir.file("linked");
  ASSERT_EQ(::symlink(regular.c_str(), linked.c_str()), 0);
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo, std::string(kNotRegularFile)},
      {"link to /dev/zero", zero, std::string(kNotRegularFile)},
      {"directory", dir.path(), "Is a directory"},
      {"link to a regular file", linked, "ok"},
      {"dangling link", dangling, "No such file or directory"},
  };
  using Op = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<const char*, Op>> operations = {
      {"open_regular_file", [](const std::string& p) { return error_or_ok(open_regular_file(p)); }},
      {"read_file", [](const std::string& p) { return error_or_ok(read_file(p)); }},
      {"read_text_file", [](const std::string& p) { return error_or_ok(read_text_file(p)); }},
      {"read_file_padded", [](const std::string& p) { return error_or_ok(read_file_padded(p)); }},
      {"read_file_range_padded",
       [](const std::string& p) { return error_or_ok(read_file_range_padded(p, 0, 1 << 20)); }},
  };
  for (const Case& c : cases) {
    for (const auto& [op_name, op] : operations) {
      SCOPED_TRACE(std::string(c.name) + " / " + op_name);
      EXPECT_EQ(bounded([&] { return op(c.path); }), c.expected);
    }
  }
}

TEST(ReadingInputs, TextThatIsNotUtf8IsRefusedWithTheCallersWording) {
  TempDir dir;
  const std::string path = dir.file("latin1");
  testing::write_text(path, "caf\xE9");
  EXPECT_EQ(error_or_ok(read_text_file(path)), kStreamNotUtf8);
  EXPECT_EQ(error_or_ok(read_text_file(path, kFileNotUtf8)), kFileNotUtf8);
  testing::write_text(path, "caf\xC3\xA9");
  EXPECT_EQ(*read_text_file(path), "caf\xC3\xA9");
}

TEST(JsonLinesReader, GivesTheLinesOfTheWholeTextWhateverThePieces) {
  TempDir dir;
  const std::string path = dir.file("lines");
  const std::vector<std::string> texts = {
      "a\r\nbb\n\n \t\r\n\xc2\xa0\n\xe3\x80\x80\ncc",
      "x\r\r\ny\r",
      "\n\r\n \n",
      "{}\n",
      "",
      "\f",
      std::string(300, 'l') + "\n" + std::string(70, 'm'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    testing::write_text(path, text);
    const std::vector<JsonLine> whole = split_json_lines(text);
    for (std::size_t piece : {1, 2, 3, 7, 64, 4096}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      Result<OpenFile> file = open_regular_file(path);
      ASSERT_TRUE(file.has_value());
      JsonLinesReader reader(file->fd.get(), 0, 1, piece);
      std::size_t i = 0;
      for (;;) {
        Result<std::optional<FileLine>> line = reader.next();
        ASSERT_TRUE(line.has_value()) << line.error();
        if (!*line) break;
        ASSERT_LT(i, whole.size());
        EXPECT_EQ((*line)->text, whole[i].text);
        EXPECT_EQ((*line)->offset, whole[i].offset);
        EXPECT_EQ((*line)->terminated, whole[i].terminated);
        // Line numbers count every line feed before the line, blank lines included.
        const std::string before = text.substr(0, whole[i].offset);
        EXPECT_EQ((*line)->number,
                  1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')));
        ++i;
      }
      EXPECT_EQ(i, whole.size());
      EXPECT_EQ(reader.read_end(), text.size());
      EXPECT_EQ(reader.after_last_feed(),
                text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }
  }
}

}  // namespace
}  // namespace telmir::platform
