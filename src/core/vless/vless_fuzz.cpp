// What a VLESS server or a man in the middle sends our client, and what a client sends our
// server, through the parsers that need no connection: TLS hello messages, the Reality
// certificate chain, VLESS addons, Vision padding and the traffic filter. The first byte picks
// the parser.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/vless/protocol.h"
#include "core/vless/reality.h"
#include "core/vless/tls13.h"

namespace {

using namespace brae::core::vless;

constexpr Uuid kUser{0x9d, 0x3c, 0x0f, 0x51, 0x7a, 0x22, 0x4e, 0x10,
                     0x8b, 0x61, 0x05, 0x77, 0xc4, 0x2e, 0x90, 0x1d};

void visionReader(FuzzedDataProvider& input) {
  VisionTraffic traffic;
  VisionReader reader(kUser, traffic);
  Bytes out;
  std::size_t taken = 0;
  // The same bytes may arrive in any split; each split must be taken. Bytes held back from
  // one piece may come out with the next, but never more than came in.
  while (input.remaining_bytes() > 0) {
    const auto piece = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 512));
    taken += piece.size();
    const bool raw = reader.Unwrap(piece, out);
    if (out.size() > taken) std::abort();
    if (raw) break;
  }
}

void realityChain(FuzzedDataProvider& input) {
  const auto auth_key = input.ConsumeBytes<std::uint8_t>(32);
  std::vector<Bytes> chain;
  while (input.remaining_bytes() > 0 && chain.size() < 4) {
    chain.push_back(input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 2048)));
  }
  (void)reality::VerifyChain(chain, auth_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int which = input.ConsumeIntegralInRange<int>(0, 5);
  switch (which) {
    case 0: {
      const auto message = input.ConsumeRemainingBytes<std::uint8_t>();
      (void)tls::ParseClientHello(message);
      break;
    }
    case 1: {
      const auto message = input.ConsumeRemainingBytes<std::uint8_t>();
      (void)tls::ParseServerHello(message);
      break;
    }
    case 2: {
      const auto addons = input.ConsumeRemainingBytes<std::uint8_t>();
      (void)ParseAddonsFlow(addons);
      break;
    }
    case 3:
      visionReader(input);
      break;
    case 4:
      realityChain(input);
      break;
    default: {
      VisionTraffic traffic;
      while (input.remaining_bytes() > 0) {
        traffic.Filter(input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 2048)));
      }
      break;
    }
  }
  return 0;
}
