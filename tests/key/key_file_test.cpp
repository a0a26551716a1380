#include "key/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "key/key.h"
#include "support/temp_dir.h"

namespace telmir::key {
namespace {

using telmir::testing::read_text;
using telmir::testing::TempDir;
using telmir::testing::write_text;

constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kSeedKeyId =
    "ed25519:21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
constexpr const char* kSeedPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kOtherSeedHex =
    "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Restores the process umask when the test ends.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(EnsureQaSigningKey, NewKeyFileIsThreeLinePemOf119BytesMode0600ThatReloadsToSameId) {
  TempDir dir;
  std::string path = dir.file("runtime/nested/qa.pem");
  auto key = ensure_qa_signing_key(path);
  ASSERT_TRUE(key.has_value()) << key.error();

  std::string text = read_text(path);
  ASSERT_EQ(text.size(), 119u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 28), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(text.substr(28, 21), "MC4CAQAwBQYDK2VwBCIEI");  // the fixed PKCS#8 prefix
  EXPECT_EQ(text[92], '\n');
  EXPECT_EQ(text.substr(93), "-----END PRIVATE KEY-----\n");
  EXPECT_EQ(mode_of(path), 0600u);

  EXPECT_EQ(key->key_id().size(), 72u);
  auto reloaded = load_qa_signing_key(path);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  EXPECT_EQ(reloaded->key_id(), key->key_id());

  // A second start loads the same file instead of creating another key.
  auto again = ensure_qa_signing_key(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->key_id(), key->key_id());
  EXPECT_EQ(read_text(path), text);
}

TEST(EnsureQaSigningKey, EachNewKeyIsFreshlyRandom) {
  TempDir dir;
  auto a = ensure_qa_signing_key(dir.file("a.pem"));
  auto b = ensure_qa_signing_key(dir.file("b.pem"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->key_id(), b->key_id());
}

TEST(KeyFileText, IsTheFileOfTheSeed) {
  auto seed = parse_signing_key(kSeedHex);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(key_file_text(*seed), kSeedPem);
}

TEST(LoadKeys, PemAndHexFormsOfOneSeedGiveTheSameIdentifier) {
  TempDir dir;
  write_text(dir.file("k.pem"), kSeedPem);
  write_text(dir.file("k.hex"), std::string(kSeedHex) + "\n");
  for (const char* name : {"k.pem", "k.hex"}) {
    SCOPED_TRACE(name);
    auto qa = load_qa_signing_key(dir.file(name));
    ASSERT_TRUE(qa.has_value()) << qa.error();
    EXPECT_EQ(qa->key_id(), kSeedKeyId);
    auto gov = governance_key_id(dir.file(name));
    ASSERT_TRUE(gov.has_value()) << gov.error();
    EXPECT_EQ(*gov, kSeedKeyId);
    auto pk = load_governance_verifying_key(dir.file(name));
    ASSERT_TRUE(pk.has_value()) << pk.error();
    EXPECT_EQ(*pk, qa->public_key());
  }
}

TEST(EnsureQaSigningKey, ExistingPathIsLoadedNeverReplaced) {
  struct Case {
    const char* name;
    std::string content;  // written to the path; "<dir>" makes it a directory
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "unsupported signing key format; expected PKCS#8 PEM or 32 byte seed hex"},
      {"malformed pem", "-----BEGIN PRIVATE KEY-----\n!!\n", "invalid PEM base64: "},
      {"bytes that are not utf-8", std::string(kSeedHex) + "\xff",
       "failed to read QA signing key "},
      {"a directory", "<dir>", "failed to read QA signing key "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("qa.pem");
    if (c.content == "<dir>") {
      std::filesystem::create_directory(path);
    } else {
      write_text(path, c.content);
    }
    auto key = ensure_qa_signing_key(path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().rfind(c.error_prefix, 0), 0u) << key.error();
    if (c.content != "<dir>") {
      EXPECT_EQ(read_text(path), c.content);
    }
  }
}

TEST(LoadKeys, UnreadableFilesNameThePathInTheirMessage) {
  TempDir dir;
  std::string missing = dir.file("missing.pem");
  auto qa = load_qa_signing_key(missing);
  ASSERT_FALSE(qa.has_value());
  EXPECT_EQ(qa.error(), "failed to read QA signing key " + missing + ": No such file or directory");
  auto gov = governance_key_id(missing);
  ASSERT_FALSE(gov.has_value());
  EXPECT_EQ(gov.error(), "failed to read signing key " + missing + ": No such file or directory");
  auto pk = load_governance_verifying_key(missing);
  ASSERT_FALSE(pk.has_value());
  EXPECT_EQ(pk.error(), gov.error());
}

TEST(EnsureQaSigningKey, ParentThatCannotBeCreatedIsReported) {
  TempDir dir;
  write_text(dir.file("file"), "x");
  std::string parent = dir.file("file/sub");
  auto key = ensure_qa_signing_key(parent + "/qa.pem");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().rfind("failed to create QA signing key parent " + parent + ": ", 0), 0u)
      << key.error();
}

TEST(EnsureQaSigningKey, UnwritableDirectoryIsAWriteError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0500);
  auto key = ensure_qa_signing_key(locked + "/qa.pem");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().rfind("failed to write QA signing key " + locked + "/qa.pem: ", 0), 0u)
      << key.error();
}

TEST(EnsureQaSigningKey, KeyBytesAreNeverReadableByOthersEvenWithAnOpenUmask) {
  TempDir dir;
  std::string path = dir.file("qa.pem");
  UmaskGuard open_umask(0);
  unsigned temp_mode = 0;
  bool path_existed_before_link = true;
  std::string temp_text;
  auto key = ensure_qa_signing_key(path, [&](const std::string& temp) {
    temp_mode = mode_of(temp);
    temp_text = read_text(temp);
    path_existed_before_link = std::filesystem::exists(path);
  });
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(temp_mode, 0600u);
  EXPECT_EQ(temp_text.size(), 119u);  // complete and flushed before it gets its name
  EXPECT_FALSE(path_existed_before_link);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"qa.pem"});
}

TEST(EnsureQaSigningKey, FileCreatedMeanwhileByAnotherProcessWinsAndIsLoaded) {
  TempDir dir;
  std::string path = dir.file("qa.pem");
  std::string theirs = std::string(kOtherSeedHex) + "\n";
  auto key = ensure_qa_signing_key(path, [&](const std::string&) { write_text(path, theirs); });
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(read_text(path), theirs);
  auto expected = load_qa_signing_key(path);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(key->key_id(), expected->key_id());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"qa.pem"});
}

TEST(SelfCheck, PassesForALoadedKey) {
  auto seed = parse_signing_key(kSeedHex);
  ASSERT_TRUE(seed.has_value());
  EXPECT_TRUE(self_check(QaKey(*seed)).has_value());
}

}  // namespace
}  // namespace telmir::key
