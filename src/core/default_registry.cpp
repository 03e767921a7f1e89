#include "core/direct_outbound.h"
#include "core/registry.h"
#include "core/socks_inbound.h"
#include "core/unavailable_types.h"
#include "core/vless/vless.h"

#ifdef BRAE_HAVE_HYSTERIA2
#include "core/hysteria2/hysteria2.h"
#endif

namespace brae::core {

Registry DefaultRegistry() {
  Registry registry;
  registry.Add(SocksInboundType());
  registry.Add(DirectOutboundType());
#ifdef BRAE_HAVE_HYSTERIA2
  registry.Add(hysteria2::OutboundType());
  registry.Add(hysteria2::InboundType());
#else
  // Without QUIC in the build, Hysteria2 configurations are checked but cannot start.
  registry.Add(UnavailableOutboundType("hysteria2", CheckHysteria2Outbound));
  registry.Add(UnavailableInboundType("hysteria2"));
#endif
  registry.Add(vless::OutboundType());
  registry.Add(vless::InboundType());
  return registry;
}

}  // namespace brae::core
