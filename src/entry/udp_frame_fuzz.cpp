// Datagrams an application sends through a UDP association: whatever parses must frame again
// to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "entry/udp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto parsed = brae::entry::ParseFrame(datagram);
  if (!parsed.ok()) return 0;
  if (parsed->payload.data() < data || parsed->payload.data() + parsed->payload.size() > data + size) {
    std::abort();  // the payload must be a view into the datagram
  }
  if (!parsed->from.ip) return 0;  // a name: framing needs an IP
  const auto framed = brae::entry::Frame(parsed->from, parsed->payload);
  if (!framed.ok()) std::abort();
  const auto again = brae::entry::ParseFrame(*framed);
  if (!again.ok() || !(again->from == parsed->from) ||
      !std::equal(again->payload.begin(), again->payload.end(), parsed->payload.begin(),
                  parsed->payload.end())) {
    std::abort();
  }
  return 0;
}
