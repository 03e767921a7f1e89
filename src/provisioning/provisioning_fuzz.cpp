// The provisioning document the build embeds; a damaged one must be refused, not crash.

#include <cstdint>
#include <string_view>

#include "provisioning/provisioning.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brae::provisioning::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
