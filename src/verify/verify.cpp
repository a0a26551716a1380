#include "verify/verify.h"

namespace telmir::verify {

Result<Report> verify_chains(const Options&, const Sink&) {
  return fail("chain verification is not available in this build yet");
}

}  // namespace telmir::verify
