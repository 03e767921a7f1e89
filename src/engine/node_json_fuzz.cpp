// Node lists as the control plane and the fleet cache give them.

#include <cstdint>
#include <string_view>

#include "engine/node_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brae::engine::DecodeNodeSpecs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
