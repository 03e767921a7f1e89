// What a mirror serves: the configuration document inside its sealed blob. A document that
// decodes must encode and decode to itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appconfig/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brae::appconfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto doc = DecodeDoc(text); doc.ok()) {
    const auto again = DecodeDoc(EncodeDoc(*doc));
    if (!again.ok() || !(*again == *doc)) std::abort();
    (void)doc->Valid();
    (void)doc->Signed({});
  }
  // The same text as a blob's sealed content, and as a blob itself.
  static const brae::provisioning::Key key{7};
  if (const auto blob = SealText(text, key); blob.ok()) (void)Open(*blob, key);
  (void)Open(text, key);
  return 0;
}
