// The JSON reader: parse, the padded parse and validate accept and refuse the same texts with
// the same message, and the canonical form is a fixed point of parse-then-canonicalise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/canonical.h"
#include "disagree.h"
#include "json/value.h"

using namespace telmir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<json::Record> parsed = json::parse(text);
  const Result<void> validated = json::validate(text);
  if (parsed.has_value() != validated.has_value()) disagree("parse and validate");
  if (!parsed && parsed.error() != validated.error()) disagree("parse and validate messages");

  // The padded reader reads whole blocks past the end; the bytes there must not matter.
  std::vector<char> padded(size + json::kPadding, '"');
  if (size != 0) std::memcpy(padded.data(), data, size);
  const Result<json::Record> parsed_padded = json::parse_padded({padded.data(), size});
  if (parsed.has_value() != parsed_padded.has_value()) disagree("parse and parse_padded");
  if (!parsed) {
    if (parsed.error() != parsed_padded.error()) disagree("parse and parse_padded messages");
    return 0;
  }

  const Result<std::string> canonical = canonical::canonical_json((*parsed)->root());
  const Result<std::string> canonical_padded = canonical::canonical_json((*parsed_padded)->root());
  if (canonical.has_value() != canonical_padded.has_value() ||
      (canonical && *canonical != *canonical_padded)) {
    disagree("canonical forms of parse and parse_padded");
  }
  if (!canonical) return 0;
  const Result<json::Record> again = json::parse(*canonical);
  if (!again) disagree("the canonical form does not parse");
  const Result<std::string> canonical_again = canonical::canonical_json((*again)->root());
  if (!canonical_again || *canonical_again != *canonical) {
    disagree("the canonical form is not a fixed point");
  }
  return 0;
}
