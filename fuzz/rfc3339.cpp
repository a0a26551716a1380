// RFC 3339 date-times: any text is refused or read to fields in range, and a time within the
// years 0000..9999 written back in UTC reads back to the same instant.

#include "platform/rfc3339.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disagree.h"

using namespace telmir;

namespace {

constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<platform::Rfc3339Time> time = platform::parse_rfc3339(text);
  if (!time) return 0;
  if (time->nanoseconds >= 1'000'000'000) disagree("nanoseconds beyond a second");
  if (time->offset_seconds <= -86400 || time->offset_seconds >= 86400) {
    disagree("an offset of a day or more");
  }
  if (time->epoch_seconds < kYear0 || time->epoch_seconds >= kYear10000) return 0;
  const std::string utc = platform::format_rfc3339_utc_seconds(time->epoch_seconds);
  const Result<platform::Rfc3339Time> again = platform::parse_rfc3339(utc);
  if (!again || again->epoch_seconds != time->epoch_seconds || again->offset_seconds != 0) {
    disagree("the UTC form does not read back to the same second");
  }
  return 0;
}
