#include "killswitch/dnsguard.h"

namespace brae::killswitch {
namespace {

// The tunnel's routing rules send port 53 into the adapter already; nothing to hold.
class NoDnsGuard final : public DnsGuard {
 public:
  base::Error Close() override { return {}; }
};

}  // namespace

base::Result<std::unique_ptr<DnsGuard>> OpenDnsGuard(const std::string& /*adapter*/) {
  return std::unique_ptr<DnsGuard>(std::make_unique<NoDnsGuard>());
}

}  // namespace brae::killswitch
