// Creating and replacing whole files, and where a write to a path at a symbolic link lands.
#include "platform/file_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace telmir::platform {
namespace {

namespace fs = std::filesystem;

class FileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "telmir-file-write-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

constexpr NewFileWay kWays[] = {NewFileWay::kUnnamedWherePossible, NewFileWay::kNamedTemporary};

const char* way_name(NewFileWay way) {
  return way == NewFileWay::kNamedTemporary ? "named temporary" : "unnamed where possible";
}

TEST_F(FileWriteTest, NewFileNeverReplacesAnExistingFile) {
  for (NewFileWay way : kWays) {
    SCOPED_TRACE(way_name(way));
    std::string path = file("k");
    write_text(path, "old");
    auto r = create_new_file(path, "new", 0600, {}, way);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, NewFile::kAlreadyThere);
    EXPECT_EQ(read_text(path), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"k"});
    fs::remove(path);
  }
}

TEST_F(FileWriteTest, NewFileIsCompleteBeforeItHasItsNameAndLeavesNoOtherName) {
  for (NewFileWay way : kWays) {
    SCOPED_TRACE(way_name(way));
    std::string path = file("k");
    std::string seen_text;
    bool named_early = true;
    auto r = create_new_file(
        path, "all of it", 0600,
        [&](const std::string& reach) {
          seen_text = read_text(reach);
          named_early = fs::exists(path);
        },
        way);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, NewFile::kCreated);
    EXPECT_EQ(seen_text, "all of it");
    EXPECT_FALSE(named_early);
    EXPECT_EQ(read_text(path), "all of it");
    EXPECT_EQ(names(), std::vector<std::string>{"k"});
    fs::remove(path);
  }
}

TEST_F(FileWriteTest, LinkTargetFollowsEveryLinkFromItsOwnDirectory) {
  fs::create_directories(file("a/b"));
  write_text(file("a/b/file"), "x");
  fs::create_symlink("b/file", file("a/relative"));
  fs::create_symlink(file("a/relative"), file("absolute"));
  fs::create_symlink("missing/not-yet", file("a/dangling"));
  fs::create_symlink("loop2", file("loop1"));
  fs::create_symlink("loop1", file("loop2"));
  struct Case {
    std::string path;
    std::string target;  // empty: refused
  };
  const Case cases[] = {
      {file("a/b/file"), file("a/b/file")},
      {file("none"), file("none")},
      {file("a/relative"), file("a/b/file")},
      {file("absolute"), file("a/b/file")},
      {file("a/dangling"), file("a/missing/not-yet")},
      {file("loop1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = link_target(c.path);
    if (c.target.empty()) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error(), os_error_text(ELOOP));
      continue;
    }
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(*target, c.target);
  }
}

TEST_F(FileWriteTest, ReplacingThroughALinkWritesItsTargetAndKeepsTheLink) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case& c : {Case{"existing target", true}, Case{"target not there yet", false}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file("real"));
    if (c.target_exists) write_text(file("real/f"), "old");
    fs::create_symlink("real/f", file("link"));
    ASSERT_TRUE(replace_file(file("link"), "new", 0644).has_value());
    EXPECT_TRUE(fs::is_symlink(file("link")));
    EXPECT_EQ(read_text(file("real/f")), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"link", "real"}));
    std::vector<std::string> in_real;
    for (const auto& e : fs::directory_iterator(file("real"))) {
      in_real.push_back(e.path().filename().string());
    }
    EXPECT_EQ(in_real, std::vector<std::string>{"f"}) << "no temporary file is left behind";
    fs::remove_all(file("real"));
    fs::remove(file("link"));
  }
}

TEST_F(FileWriteTest, FailedReplacementLeavesTheOldFileAndNoTemporaryOne) {
  struct Case {
    const char* name;
    std::string path;
  };
  fs::create_directory(file("d"));
  write_text(file("f"), "old");
  for (const Case& c : {Case{"a zero byte cuts the name short", file("f") + std::string("\0x", 2)},
                        Case{"a directory is not replaced", file("d")},
                        Case{"the directory is missing", file("missing/f")}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(replace_file(c.path, "new", 0644).has_value());
    EXPECT_EQ(read_text(file("f")), "old");
    EXPECT_TRUE(fs::is_directory(file("d")));
    EXPECT_EQ(names(), (std::vector<std::string>{"d", "f"}));
  }
}

}  // namespace
}  // namespace telmir::platform
