/*
 * Checks a record's signature in four steps and stops at the first that fails: decoding the
 * base64url text, reading the bytes as a signature, building the record's canonical signature
 * preimage, and verifying over that preimage with the key. A failure returns its step together
 * with that step's own error message; a signature that verifies returns nothing.
 */
#include "governance/records/signature.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "canonical/preimage.h"

namespace telmir::governance {

std::optional<SignatureProblem> record_signature_problem(const json::Value& record,
                                                         std::string_view signature,
                                                         const key::PublicKey& key) {
  Result<std::vector<std::uint8_t>> bytes = key::decode_base64url(signature);
  if (!bytes) return SignatureProblem{SignatureFault::kEncoding, std::move(bytes.error())};
  Result<key::Signature> parsed = key::signature_from_bytes(*bytes);
  if (!parsed) return SignatureProblem{SignatureFault::kBytes, std::move(parsed.error())};
  // The preimage is built only after the signature text has decoded and parsed, so a malformed
  // signature is reported as an encoding or byte fault even for a record that has no preimage.
  Result<std::string> preimage = canonical::signature_preimage(record);
  if (!preimage) return SignatureProblem{SignatureFault::kPreimage, std::move(preimage.error())};
  Result<void> verified = key::verify_signature(key, *preimage, *parsed);
  if (!verified) return SignatureProblem{SignatureFault::kMismatch, std::move(verified.error())};
  return std::nullopt;
}

}  // namespace telmir::governance
