#pragma once

// Internals of the QA key file shared with its tests: the bytes of a new key file and the steps
// of its creation that a test replaces.

#include <functional>
#include <string>
#include <vector>

#include "key/key.h"
#include "platform/file_write.h"
#include "platform/result.h"

namespace telmir::key {

// The three-line PKCS#8 PEM file (119 bytes) for a seed.
std::string key_file_text(const Seed& seed);

// Called with a path that reaches the complete, flushed key file before it gets its name.
using BeforeLink = platform::BeforeLink;

// Gives the file at `path` the mode 0600. Error: the operating system's text.
Result<void> set_owner_only_mode(const std::string& path);

struct KeyCreationSteps {
  BeforeLink before_link;
  std::function<Result<void>(const std::string& path)> set_mode = set_owner_only_mode;
};

// `ensure_qa_signing_key` with its creation steps given.
Result<QaKey> ensure_qa_signing_key(const std::string& path, std::vector<std::string>& warnings,
                                    const KeyCreationSteps& steps);

// `ensure_qa_signing_key` with a hook into the file's installation.
Result<QaKey> ensure_qa_signing_key(const std::string& path, const BeforeLink& before_link);

}  // namespace telmir::key
