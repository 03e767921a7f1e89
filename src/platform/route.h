#pragma once
// The network interface that carries the default route: node connections are bound to it so
// that they leave the machine directly and never through the tunnel adapter.

#include <string>
#include <string_view>

namespace brae::platform {

// The name (Windows: the alias) of the interface of the default IPv4 route with the lowest
// metric; on Linux the default IPv6 route's when there is no IPv4 one. Empty when none is
// found or the query fails.
std::string DefaultInterface();

// The interface of the best default route in the text of /proc/net/route, or empty.
std::string DefaultRouteInterface(std::string_view proc_net_route);
// The same for /proc/net/ipv6_route; unreachable routes and the loopback device do not count.
std::string DefaultRouteInterface6(std::string_view proc_net_ipv6_route);

}  // namespace brae::platform
