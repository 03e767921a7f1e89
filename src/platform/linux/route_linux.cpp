#include "base/files.h"
#include "platform/route.h"

namespace brae::platform {

std::string DefaultInterface() {
  if (const auto routes = base::ReadFile("/proc/net/route"); routes.ok()) {
    if (auto name = DefaultRouteInterface(*routes); !name.empty()) return name;
  }
  if (const auto routes = base::ReadFile("/proc/net/ipv6_route"); routes.ok()) {
    return DefaultRouteInterface6(*routes);
  }
  return {};
}

}  // namespace brae::platform
