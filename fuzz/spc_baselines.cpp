// The SPC baseline file: any text is refused or read, and the rendered file of what was read is
// read back to the same baselines (so rendering is a fixed point).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disagree.h"
#include "spc/spc.h"

using namespace telmir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<spc::SpcBaselines> baselines = spc::parse_baselines(text);
  if (!baselines) return 0;
  const std::string rendered = spc::render_baselines(*baselines);
  const Result<spc::SpcBaselines> again = spc::parse_baselines(rendered);
  if (!again || spc::render_baselines(*again) != rendered) {
    disagree("rendered baselines do not read back the same");
  }
  return 0;
}
