// The proxy's signing key: a seed, its key identifier and Ed25519 signatures, made with the
// key module's signing code.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include <cstdlib>

#include "chain_generator/chain_generator.h"

namespace telmir::chaingen {

namespace {

// libsodium is ready before the first key pair is made.
key::Seed ready_seed(std::span<const std::uint8_t, 32> seed) {
  if (sodium_init() < 0) std::abort();
  return key::Seed(seed);
}

}  // namespace

GovernanceSigner::GovernanceSigner(std::span<const std::uint8_t, 32> seed)
    : seed_(ready_seed(seed)), key_(seed_) {}

Result<GovernanceSigner> GovernanceSigner::from_seed_hex(std::string_view hex) {
  if (hex.size() != 64) return fail("a seed is 64 hexadecimal digits");
  auto seed = key::parse_signing_key(hex);
  if (!seed) return fail("a seed is 64 hexadecimal digits");
  return GovernanceSigner(seed->bytes());
}

std::string GovernanceSigner::seed_hex() const {
  return fmt::format("{:02x}", fmt::join(seed_.bytes(), ""));
}

std::string GovernanceSigner::sign(std::string_view message) const {
  return key::sign_qa_record(key_, message);
}

}  // namespace telmir::chaingen
