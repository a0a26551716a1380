// The chain events specification: any text is read, to event types or to none, in time and
// memory in proportion to its size (the fuzzer's timeout and memory limit catch a runaway).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "element/element.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)telmir::element::parse_chain_events_spec(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
