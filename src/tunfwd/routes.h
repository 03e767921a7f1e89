#pragma once
// The adapter's routes: automatic routing sends everything into the adapter except the
// excluded IPv4 ranges (the bypass list's prefixes, the adapter's own network, link-local).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// 169.254.0.0/16.
std::vector<Prefix4> ExcludedRoutes(const std::vector<std::string>& bypass);

// The fewest prefixes that cover the whole IPv4 space except `excluded`, in address order.
std::vector<Prefix4> RoutesAround(const std::vector<Prefix4>& excluded);

}  // namespace brae::tunfwd
