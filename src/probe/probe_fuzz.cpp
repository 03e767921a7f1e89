// The control plane's answers to probe uploads and pings (and a report, as the sandbox reads
// it). The first byte picks the decoder.

#include <cstdint>
#include <string_view>

#include "probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)brae::probe::DecodeAck(text);
      break;
    case 1:
      (void)brae::probe::DecodePong(text);
      break;
    default:
      (void)brae::probe::DecodeReport(text);
      break;
  }
  return 0;
}
