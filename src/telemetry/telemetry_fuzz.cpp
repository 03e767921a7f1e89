// The control plane's acknowledgement of a usage report (and a batch, as the sandbox reads it).

#include <cstdint>
#include <string_view>

#include "telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)brae::telemetry::DecodeTelemetryAck(text);
  } else {
    (void)brae::telemetry::DecodeBatch(text);
  }
  return 0;
}
