// Policy packs come from the control plane: the size check, the decoding and the canonical
// form run before the signature can refuse them.

#include <cstdint>
#include <string>
#include <string_view>

#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any raw Ed25519 public key: the fuzzer cannot sign, so this covers all before the check.
  static const std::string public_key(32, '\x5a');
  (void)brae::policy::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), public_key);
  return 0;
}
