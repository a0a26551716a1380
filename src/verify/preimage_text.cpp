// The record hash preimage taken from a canonical line instead of a second render: in the
// canonical form the three members' values are plain string texts at top level, and nulling
// them in place keeps every other byte and the key order.

#include <string>

#include "verify/internal.h"

namespace telmir::verify::detail {

namespace {

constexpr std::size_t kEnd = std::string_view::npos;

// `at` is on an opening quote: the index after the closing one.
std::size_t skip_string(std::string_view s, std::size_t at) {
  for (std::size_t k = at + 1; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == '"') {
      return k + 1;
    }
  }
  return kEnd;
}

// The index after the value that starts at `at`.
std::size_t skip_value(std::string_view s, std::size_t at) {
  if (at >= s.size()) return kEnd;
  if (s[at] == '"') return skip_string(s, at);
  if (s[at] == '{' || s[at] == '[') {
    int depth = 0;
    for (std::size_t k = at; k < s.size();) {
      char c = s[k];
      if (c == '"') {
        k = skip_string(s, k);
        if (k == kEnd) return kEnd;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return k + 1;
      }
      ++k;
    }
    return kEnd;
  }
  std::size_t k = at;
  while (k < s.size() && s[k] != ',' && s[k] != '}') ++k;
  return k;
}

bool nulled_member(std::string_view key) {
  return key == "record_hash" || key == "signature" || key == "signing_key_id";
}

}  // namespace

std::optional<std::string> canonical_line_preimage(std::string_view line) {
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;
  int nulled = 0;
  std::size_t i = 1;
  while (i < line.size() - 1) {
    if (line[i] != '"') return std::nullopt;
    std::size_t key_end = skip_string(line, i);
    if (key_end == kEnd || key_end >= line.size() || line[key_end] != ':') return std::nullopt;
    std::string_view key = line.substr(i + 1, key_end - i - 2);
    std::size_t value = key_end + 1;
    std::size_t value_end = skip_value(line, value);
    if (value_end == kEnd || value_end >= line.size()) return std::nullopt;
    if (nulled_member(key)) {
      out.append(line.substr(copied, value - copied));
      out += "null";
      copied = value_end;
      ++nulled;
    }
    i = value_end;
    if (line[i] == ',') {
      ++i;
    } else if (i != line.size() - 1) {
      return std::nullopt;
    }
  }
  if (nulled != 3) return std::nullopt;
  out.append(line.substr(copied));
  return out;
}

}  // namespace telmir::verify::detail
