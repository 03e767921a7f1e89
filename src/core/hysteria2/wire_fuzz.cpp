// What a Hysteria2 server (or anyone between) sends us: the TCP response frame, UDP messages
// and their fragments, obfuscated packets; and what a client sends our server: the TCP request.
// The first byte picks the parser.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "core/hysteria2/wire.h"

namespace {

using namespace brae::core::hysteria2;

void tcpRequest(std::span<const std::uint8_t> data) {
  TCPRequest request;
  if (ParseTCPRequest(data, request) != Parse::kDone) return;
  if (request.consumed > data.size() || request.address.size() > kMaxAddressLength) std::abort();
  TCPRequest again;
  const Bytes encoded = EncodeTCPRequest(request.address, 0);
  if (ParseTCPRequest(encoded, again) != Parse::kDone || again.address != request.address) std::abort();
}

void tcpResponse(std::span<const std::uint8_t> data) {
  TCPResponse response;
  if (ParseTCPResponse(data, response) != Parse::kDone) return;
  if (response.consumed > data.size() || response.message.size() > kMaxMessageLength) std::abort();
}

void udpMessages(FuzzedDataProvider& input) {
  Defragger defragger;
  while (input.remaining_bytes() > 0) {
    const auto datagram = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 1500));
    auto message = DecodeUDPMessage(datagram);
    if (!message) continue;
    if (message->fragment >= message->fragments) std::abort();
    const auto again = DecodeUDPMessage(message->Encode());
    if (!again || again->session != message->session || again->packet != message->packet ||
        again->address != message->address || again->payload != message->payload) {
      std::abort();
    }
    const auto whole = defragger.Feed(std::move(*message));
    if (whole && whole->fragments != 1) std::abort();
  }
}

void obfuscated(FuzzedDataProvider& input) {
  const auto password = input.ConsumeRandomLengthString(64);
  if (password.empty()) return;
  const Salamander salamander(password);
  const auto packet = input.ConsumeRemainingBytes<std::uint8_t>();
  Bytes plain;
  if (!salamander.Deobfuscate(packet, plain)) return;
  if (plain.size() + Salamander::kSaltSize != packet.size()) std::abort();
  Bytes obfuscated;
  salamander.Obfuscate(plain, obfuscated);
  Bytes back;
  if (!salamander.Deobfuscate(obfuscated, back) || back != plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const auto rest = input.ConsumeRemainingBytes<std::uint8_t>();
      tcpRequest(rest);
      break;
    }
    case 1: {
      const auto rest = input.ConsumeRemainingBytes<std::uint8_t>();
      tcpResponse(rest);
      break;
    }
    case 2:
      udpMessages(input);
      break;
    default:
      obfuscated(input);
      break;
  }
  return 0;
}
