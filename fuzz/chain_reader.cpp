// Governance chain reading: a chain written in random pieces, read after each piece, yields the
// same records (in canonical form) as the whole chain read at once, and fails exactly when the
// whole read fails. Pieces never end where the open line is already complete JSON (see below).

#include "governance/chain_reader.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/canonical.h"
#include "disagree.h"

using namespace telmir;

namespace {

// A file in a directory of its own, both removed when the process ends normally.
const std::string& chain_path() {
  static std::string dir;
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/telmir-fuzz-chain-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] {
      std::remove(chain_path().c_str());
      rmdir(dir.c_str());
    });
    return dir + "/chain.jsonl";
  }();
  return path;
}

void write_file(const std::string& bytes, const char* mode) {
  std::FILE* f = std::fopen(chain_path().c_str(), mode);
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::vector<std::string> canonical_forms(const std::vector<json::Record>& records) {
  std::vector<std::string> out;
  for (const json::Record& r : records) {
    Result<std::string> c = canonical::canonical_json(r->root());
    out.push_back(c ? *c : "(no canonical form: " + c.error() + ")");
  }
  return out;
}

// Whether the line still open at `end` (after the last line feed before it) is complete JSON.
bool open_line_parses(const std::string& chain, std::size_t end) {
  const std::size_t feed = chain.rfind('\n', end == 0 ? 0 : end - 1);
  const std::size_t start = feed == std::string::npos || feed >= end ? 0 : feed + 1;
  return json::validate(std::string_view(chain).substr(start, end - start)).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::uint32_t state = provider.ConsumeIntegral<std::uint32_t>();
  const std::string chain = provider.ConsumeRemainingBytesAsString();

  write_file(chain, "wb");
  governance::ChainReader whole(chain_path());
  const Result<std::vector<json::Record>> whole_records = whole.read_new_records();

  write_file("", "wb");
  governance::ChainReader pieces(chain_path());
  std::vector<json::Record> piece_records;
  bool pieces_failed = false;
  for (std::size_t pos = 0; pos < chain.size();) {
    state = state * 1664525u + 1013904223u;
    std::size_t end = std::min(chain.size(), pos + 1 + (state >> 16) % 48);
    // An unfinished last line that already parses is taken as a finished record, so a writer
    // never pauses right after a complete JSON value inside a line: pieces end elsewhere.
    while (end < chain.size() && open_line_parses(chain, end)) ++end;
    write_file(chain.substr(pos, end - pos), "ab");
    pos = end;
    Result<std::vector<json::Record>> got = pieces.read_new_records();
    if (!got) {
      pieces_failed = true;
      break;
    }
    piece_records.insert(piece_records.end(), got->begin(), got->end());
  }

  if (whole_records.has_value() == pieces_failed) disagree("one read fails, the other does not");
  if (!whole_records) return 0;
  if (canonical_forms(*whole_records) != canonical_forms(piece_records)) {
    disagree("different records whole and in pieces");
  }
  if (canonical_forms(whole.chain_history().records()) != canonical_forms(*whole_records)) {
    disagree("the history differs from the records read");
  }
  return 0;
}
