#pragma once
// The adapter's routes: automatic routing sends everything into the adapter except the
// excluded IPv4 ranges (the bypass list's prefixes, the adapter's own network, link-local).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"

namespace brae::tunfwd {

struct Prefix4 {
  std::uint32_t address = 0;  // host byte order, the network address
  int length = 0;
  std::string String() const;
  bool Contains(const Prefix4& other) const;
  friend bool operator==(const Prefix4&, const Prefix4&) = default;
};

// "a.b.c.d/n" with an IPv4 address; nothing for names, bare addresses, IPv6 (IPv4-mapped
// ones too) and malformed text. The address is masked to its network.
std::optional<Prefix4> ParsePrefix4(std::string_view text);

// The bypass entries that are IPv4 prefixes, in list order, then 172.19.0.0/30 and
// 169.254.0.0/16; each range once.
std::vector<Prefix4> ExcludedRoutes(const std::vector<std::string>& bypass);

// The fewest prefixes that cover the whole IPv4 space except `excluded`, in address order.
std::vector<Prefix4> RoutesAround(const std::vector<Prefix4>& excluded);

// An address with its prefix length, as an adapter is given it ("172.19.0.1/30",
// "fdfe:dcba:9876::1/126"); the host part is kept. IPv4-mapped IPv6 text is IPv6 here.
struct AdapterAddress {
  base::IP ip;
  int length = 0;
  bool v4 = false;
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};
std::optional<AdapterAddress> ParseAdapterAddress(std::string_view text);

// The IPv6 routes into the adapter where routes are per destination (Windows): IPv6 is not
// carried, but it must not leave around the tunnel either. The system's more specific routes
// (link-local, multicast, the local networks) still win over these halves of the space.
std::vector<AdapterAddress> Ipv6CaptureRoutes();

// The IPv4 addresses among `servers`, comma-separated, as the system's name-server setting
// takes them; anything else is left out.
std::string NameServerList(const std::vector<std::string>& servers);

}  // namespace brae::tunfwd
