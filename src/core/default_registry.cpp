#include "core/direct_outbound.h"
#include "core/registry.h"
#include "core/socks_inbound.h"
#include "core/unavailable_types.h"

namespace brae::core {

Registry DefaultRegistry() {
  Registry registry;
  registry.Add(SocksInboundType());
  registry.Add(DirectOutboundType());
  // Node protocols not yet in this build: checked, but not startable.
  registry.Add(UnavailableOutboundType("hysteria2", CheckHysteria2Outbound));
  registry.Add(UnavailableOutboundType("vless", CheckVlessOutbound));
  registry.Add(UnavailableInboundType("hysteria2"));
  registry.Add(UnavailableInboundType("vless"));
  return registry;
}

}  // namespace brae::core
