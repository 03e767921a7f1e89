// The control plane's credentials and fleet answers (the fleet also from the sealed cache).
// The first byte picks the decoder.

#include <cstdint>
#include <string_view>

#include "client/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)brae::client::DecodeCredentials(text);
  } else {
    (void)brae::client::DecodeFleetDoc(text);
  }
  return 0;
}
