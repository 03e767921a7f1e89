// Requests to the control server come from any program or web page on this computer: the
// guard's reading of them, the JSON bodies the handlers decode, and the control plane's token
// and account answers. The first byte picks the part.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "app/account.h"
#include "app/control.h"
#include "app/guard.h"
#include "app/respond.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brae::app;
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const auto method = input.ConsumeRandomLengthString(16);
      const auto path = input.ConsumeRandomLengthString(256);
      const auto host = input.ConsumeRandomLengthString(256);
      const auto site = input.ConsumeRandomLengthString(64);
      const auto origin = input.ConsumeRandomLengthString(256);
      const auto type = input.ConsumeRandomLengthString(64);
      const bool with_site = input.ConsumeBool();
      const bool with_origin = input.ConsumeBool();
      (void)foreign(GuardRequest{method, path, host, with_site ? &site : nullptr,
                                 with_origin ? &origin : nullptr, type});
      break;
    }
    case 1:
      (void)decodeBody(input.ConsumeRemainingBytesAsString());
      break;
    case 2:
      (void)decodeTokenPair(input.ConsumeRemainingBytesAsString());
      break;
    default: {
      const auto client_account = input.ConsumeRandomLengthString(4096);
      (void)mergedAccount(client_account, input.ConsumeRemainingBytesAsString());
      break;
    }
  }
  return 0;
}
