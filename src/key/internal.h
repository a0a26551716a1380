#pragma once

// What the key module's files share: the PEM boundaries, key file text that is wiped when it
// goes, and the reading of a key file.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace telmir::key {

inline constexpr std::string_view kBeginBoundary = "-----BEGIN PRIVATE KEY-----";
inline constexpr std::string_view kEndBoundary = "-----END PRIVATE KEY-----";

// Key file text held in a string that is wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText();
};

// The whole key file as UTF-8 text. Error: the system's or reader's text.
Result<std::string> read_key_text(const std::string& path);

}  // namespace telmir::key
