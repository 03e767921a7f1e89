// Node configurations reach the core from the control plane and the sealed cache: the check
// must refuse what it cannot run, never crash on it.

#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "core/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const brae::core::Registry registry = brae::core::DefaultRegistry();
  (void)brae::core::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size), registry);
  return 0;
}
