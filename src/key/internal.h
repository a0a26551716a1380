#pragma once

// What the key module's files share: the PEM boundaries and key file text that is wiped when it
// goes.

#include <string>
#include <string_view>

namespace telmir::key {

inline constexpr std::string_view kBeginBoundary = "-----BEGIN PRIVATE KEY-----";
inline constexpr std::string_view kEndBoundary = "-----END PRIVATE KEY-----";

// Key file text held in a string that is wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText();
};

}  // namespace telmir::key
