// What a Hysteria2 server sends our client above QUIC, the way the client takes it in: the
// headers of its answer to the authentication request, the TCP response frame arriving in
// pieces on a proxied stream, and UDP messages of several sessions with their fragments,
// down to the source address a packet is handed up with. The first byte picks the part.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/text.h"
#include "core/hysteria2/wire.h"

namespace {

using namespace brae::core::hysteria2;

constexpr const char* kHeaderNames[] = {":status", ":STATUS", "hysteria-udp", "Hysteria-UDP",
                                        "hysteria-cc-rx", "hysteria-padding", "content-length"};

void authAnswer(FuzzedDataProvider& input) {
  AuthAnswer answer;
  std::string last_status;
  bool any_status = false;
  while (input.remaining_bytes() > 0) {
    const std::string name = input.ConsumeBool() ? std::string(input.PickValueInArray(kHeaderNames))
                                                 : input.ConsumeRandomLengthString(32);
    const std::string value = input.ConsumeRandomLengthString(64);
    answer.Header(name, value);
    if (brae::base::EqualFoldASCII(name, ":status")) {
      last_status = value;
      any_status = true;
    }
  }
  // Only the answer "233" in its last status header lets the client in.
  if (answer.admitted() != (any_status && last_status == "233")) std::abort();
  if (answer.status < -1 || answer.status > 999) std::abort();
}

// The response is parsed again each time more of the stream arrives; however it is split,
// the outcome is the one for the whole.
void tcpResponse(FuzzedDataProvider& input) {
  std::vector<std::size_t> steps(input.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (auto& step : steps) step = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const auto stream = input.ConsumeRemainingBytes<std::uint8_t>();
  TCPResponse whole;
  const Parse expected = ParseTCPResponse(stream, whole);
  std::size_t arrived = 0;
  for (std::size_t i = 0;; ++i) {
    arrived = std::min(stream.size(), arrived + steps[i % steps.size()]);
    TCPResponse response;
    const Parse parsed = ParseTCPResponse(std::span(stream).first(arrived), response);
    if (parsed == Parse::kNeedMore && arrived < stream.size()) continue;
    if (parsed != expected) std::abort();
    if (parsed == Parse::kDone &&
        (response.ok != whole.ok || response.message != whole.message || response.consumed != whole.consumed ||
         response.consumed > arrived)) {
      std::abort();
    }
    return;
  }
}

// Datagrams for several sessions, each reassembled by its own defragger, as the client keeps
// them; a whole message becomes a packet only with a valid "host:port" source.
void udpMessages(FuzzedDataProvider& input) {
  std::map<std::uint32_t, Defragger> sessions;
  while (input.remaining_bytes() > 0) {
    const auto datagram = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 1400));
    auto message = DecodeUDPMessage(datagram);
    if (!message) continue;
    if (message->address.size() > kMaxAddressLength || message->fragment >= message->fragments) std::abort();
    const auto whole = sessions[message->session].Feed(std::move(*message));
    if (!whole) continue;
    const auto split = brae::base::SplitHostPort(whole->address);
    const auto port = split ? brae::base::ParsePort(split->port) : std::nullopt;
    if (port && split->host.size() > whole->address.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      authAnswer(input);
      break;
    case 1:
      tcpResponse(input);
      break;
    default:
      udpMessages(input);
      break;
  }
  return 0;
}
