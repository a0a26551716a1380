// Reading a chain in pieces gives what reading it whole gives: whatever the size of the pieces
// the reader reads, and whatever pieces the file was written in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "governance/chain_reader.h"
#include "intake_fixture.h"

namespace telmir::governance {
namespace {

using intake_test::append_file;
using intake_test::TempDir;
using intake_test::write_file;

// What a read left behind: the history in compact form, and where the next read starts.
struct Outcome {
  // Each history record written in compact form, so outcomes compare record contents and not
  // pointers.
  std::vector<std::string> history;
  // Byte offset where the reader's next read starts.
  std::uint64_t position = 0;
  // Empty when the last read succeeded.
  std::string error;

  // Defaulted equality compares all three fields, so a piece size that changes the history, the
  // position or the error makes the test fail.
  bool operator==(const Outcome&) const = default;
};

// Captures the reader's whole state after its reads, taking the error only from the last result.
Outcome outcome_of(const ChainReader& reader, const Result<std::vector<json::Record>>& last) {
  Outcome out;
  for (const json::Record& r : reader.chain_history()) {
    out.history.push_back(json::write_compact(r->root()));
  }
  out.position = reader.position();
  if (!last) out.error = last.error();
  return out;
}

// A fresh reader with the given piece size and a single read of the whole file.
Outcome read_whole(const std::string& path, std::size_t piece_bytes) {
  ChainReader reader(path, piece_bytes);
  const auto got = reader.read_new_records();
  return outcome_of(reader, got);
}

// One record line, {"id":"<id>"}, without a line feed, so each case chooses its own line endings.
std::string record(const std::string& id) { return R"({"id":")" + id + R"("})"; }

struct PiecesCase {
  const char* name;
  std::string text;
};

// The cases mix line endings, blank lines, an unfinished last line and records that are not
// objects, so piece boundaries fall inside each kind of line.
std::vector<PiecesCase> chain_cases() {
  const std::string a = record("a");
  const std::string b = record("b");
  const std::string c = record("c");
  return {
      {"line feeds throughout", a + "\n" + b + "\n" + c + "\n"},
      {"last line without a line feed", a + "\n" + b + "\n" + c},
      {"carriage return and line feed", a + "\r\n" + b + "\r\n\r\n" + c + "\r\n"},
      {"blank lines of ASCII and Unicode white space",
       "\n" + a + "\n \t\n\xc2\xa0\n\xe3\x80\x80\r\n" + record("caf\xc3\xa9") + "\n\n"},
      {"a last line that begins with a form feed", a + "\n\f" + b},
      {"a last line still being written", a + "\n" + b + "\n{\"id\":\"c"},
      {"records that are not objects", "[1,2]\n\"text\"\n" + a + "\n"},
  };
}

TEST(ChainReaderPieces, ReadingInPiecesOfAnySizeGivesTheWholeRead) {
  TempDir dir;
  const std::string path = dir.file("chain.jsonl");
  // The piece size the reader uses when none is given.
  constexpr std::size_t kRealPiece = platform::JsonLinesReader::kPieceBytes;
  // A piece of 1 byte splits every line and every multi-byte character; the larger sizes split
  // fewer places.
  const std::vector<std::size_t> small_pieces = {1, 2, 3, 7, 64, 4096, kRealPiece};
  std::vector<PiecesCase> cases = chain_cases();
  // Lines longer than the reader's real piece, beside short ones (read in large pieces only:
  // a byte at a time would take minutes).
  const std::string long_value(kRealPiece + 1000, 'x');
  // Added only to this test's copy of the cases, so the second test's loop over every byte never
  // runs over these long lines.
  cases.push_back({"lines longer than a piece",
                   record("a") + "\n" + record(long_value) + "\r\n" + record("b") + "\n" +
                       record(long_value + long_value) + "\n" + record("c")});
  for (const PiecesCase& chain : cases) {
    // The long case is the only one larger than a real piece, and it is read in large pieces
    // alone.
    const bool is_long = chain.text.size() > kRealPiece;
    const std::vector<std::size_t> pieces =
        is_long ? std::vector<std::size_t>{65536, kRealPiece} : small_pieces;
    SCOPED_TRACE(chain.name);
    write_file(path, chain.text);
    // A piece one byte larger than the file takes it in one piece; that read is the reference
    // every other piece size must match.
    const Outcome whole = read_whole(path, chain.text.size() + 1);
    ASSERT_TRUE(whole.error.empty()) << whole.error;
    for (std::size_t piece : pieces) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      EXPECT_EQ(read_whole(path, piece), whole);
    }
  }
}

TEST(ChainReaderPieces, AChainWrittenInTwoPiecesReadsLikeTheWholeChain) {
  TempDir dir;
  const std::string path = dir.file("chain.jsonl");
  for (const PiecesCase& c : chain_cases()) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    // Reference: the whole file read at once with the real piece size.
    const Outcome whole = read_whole(path, platform::JsonLinesReader::kPieceBytes);
    ASSERT_TRUE(whole.error.empty()) << whole.error;
    // Every place the proxy's write may have been cut, read between the two writes.
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
      SCOPED_TRACE("cut at byte " + std::to_string(cut));
      // The cut runs from 1 to size minus 1, so both writes are non-empty; it may fall inside a
      // line or inside a UTF-8 character.
      write_file(path, c.text.substr(0, cut));
      // A piece of 3 bytes also splits lines within each of the two reads.
      ChainReader reader(path, 3);
      const auto first = reader.read_new_records();
      // The first read must succeed even when the cut leaves an unfinished line or a split
      // character.
      ASSERT_TRUE(first.has_value()) << first.error();
      append_file(path, c.text.substr(cut));
      const auto second = reader.read_new_records();
      // The state after the second read must equal the whole read, so no record is lost or
      // returned twice across the cut.
      EXPECT_EQ(outcome_of(reader, second), whole);
    }
  }
}

TEST(ChainReaderPieces, ABrokenLineIsReportedAtItsLineAndByteInTheFile) {
  TempDir dir;
  const std::string path = dir.file("chain.jsonl");
  const std::string a = record("a") + "\n";  // 11 bytes: the third line starts at byte 22
  // The key is followed by a space and 1 with no colon; the '1' is the 7th character of the line.
  const std::string broken = "{\"id\" 1}\n";
  const std::string message =
      "invalid governance JSON: unexpected '1' after an object key, expected ':' at line 3 "
      "column 7 (byte 28)";
  struct Case {
    const char* name;
    std::string first;  // read first (empty: nothing read before)
    std::string rest;   // appended, then read
    std::string error;
  };
  const std::vector<Case> cases = {
      {"third line of a whole read", "", a + a + broken, message},
      {"third line of a read that starts after two lines", a + a, broken, message},
      {"blank and CRLF lines count as lines", "", record("a") + "\r\n\n{\"id\" 1}\n",
       "invalid governance JSON: unexpected '1' after an object key, expected ':' at line 3 "
       "column 7 (byte 19)"},
      {"a read that starts inside a line that was taken finished", record("a") + "\n" + record("b"),
       "\n" + broken,
       "invalid governance JSON: unexpected '1' after an object key, expected ':' at line 3 "
       "column 7 (byte 28)"},
  };
  // Each case is rerun with pieces of 1, 7 and the real size, and the message must not change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, platform::JsonLinesReader::kPieceBytes}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      write_file(path, c.first);
      ChainReader reader(path, piece);
      if (!c.first.empty()) {
        // The first read must succeed, so the error can only come from the appended part.
        ASSERT_TRUE(reader.read_new_records().has_value());
      }
      append_file(path, c.rest);
      const auto got = reader.read_new_records();
      ASSERT_FALSE(got.has_value());
      // The whole message is compared, so line, column and byte must count from the start of the
      // file even when the read began later.
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace telmir::governance
