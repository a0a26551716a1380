#pragma once

// Verification of a governance record's Ed25519 signature, the one definition that the decision
// checks and element verification both report from, each in its own words.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "key/key.h"

namespace telmir::governance {

// The step at which a record's signature failed.
enum class SignatureFault {
  kEncoding,  // the text is not strict base64url without padding
  kBytes,     // the decoded bytes are not a 64-byte signature
  kPreimage,  // the record has no signature preimage
  kMismatch,  // the signature does not verify over the preimage with the key
};

struct SignatureProblem {
  SignatureFault fault;
  std::string reason;  // the failing step's own message
};

// Decodes `signature` (the record's `signature` text), builds the record's signature preimage
// and verifies the signature over it with `key`. Nothing when the signature holds.
std::optional<SignatureProblem> record_signature_problem(const json::Value& record,
                                                         std::string_view signature,
                                                         const key::PublicKey& key);

}  // namespace telmir::governance
