/*
 * Checks the route helpers. The tests cover which bypass entries become excluded prefixes and
 * their dedupe, that RoutesAround tiles the address space around them, which adapter address texts
 * parse, the two IPv6 halves, and the name-server list. Prefixes are compared as strings through
 * `texts` so that failures print readably.
 */
#include "tunfwd/routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tunfwd/device.h"

namespace brae::tunfwd {
namespace {

std::vector<std::string> texts(const std::vector<Prefix4>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

TEST(ExcludedRoutes, TakesIPv4PrefixesOnly) {
  const std::vector<std::string> bypass{"192.168.0.0/16", "localhost", "fd00::/8", "10.0.0.1", "::ffff:10.0.0.0/104",
                                        "10.1.2.3/8", "300.0.0.0/8", "10.0.0.0/33", "10.0.0.0/", "1.2.3.4/08"};
  EXPECT_EQ(texts(ExcludedRoutes(bypass)),
            (std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8", "172.19.0.0/30", "169.254.0.0/16"}));
}

// The built-in bypass list holds the link-local range too; a range given twice would make the
// system refuse the second identical rule, and the adapter would never start.
TEST(ExcludedRoutes, EachRangeOnce) {
  EXPECT_EQ(texts(ExcludedRoutes({"10.0.0.0/8", "169.254.0.0/16", "10.1.2.3/8", "172.19.0.0/30"})),
            (std::vector<std::string>{"10.0.0.0/8", "169.254.0.0/16", "172.19.0.0/30"}));
}

TEST(ExcludedRoutes, TheSpecExample) {
  EXPECT_EQ(texts(ExcludedRoutes({"192.168.0.0/16", "localhost", "2001:db8::/32", "192.0.2.7"})),
            (std::vector<std::string>{"192.168.0.0/16", "172.19.0.0/30", "169.254.0.0/16"}));
}

// Every address is covered by exactly one route or by an excluded range; probe a spread.
TEST(RoutesAround, CoverEverythingButTheExcluded) {
  const auto excluded = ExcludedRoutes({"192.168.0.0/16", "10.0.0.0/8"});
  const auto routes = RoutesAround(excluded);
  // A step of 0x00F00F01 visits 273 addresses, from 0 up to 272 steps. The 64-bit counter lets the
  // loop end after 0xFFFFFFFF instead of wrapping.
  for (std::uint64_t a = 0; a <= 0xFFFFFFFFull; a += 0x00F00F01ull) {
    const Prefix4 host{static_cast<std::uint32_t>(a), 32};
    int covering = 0;
    for (const auto& r : routes) covering += r.Contains(host) ? 1 : 0;
    bool is_excluded = false;
    for (const auto& e : excluded) is_excluded = is_excluded || e.Contains(host);
    // Exactly one covering route also shows that no two routes overlap.
    EXPECT_EQ(covering, is_excluded ? 0 : 1) << host.String();
  }
  // No route may contain an excluded range or lie inside one.
  for (const auto& e : excluded) {
    for (const auto& r : routes) EXPECT_FALSE(r.Contains(e) || e.Contains(r)) << r.String();
  }
  // Excluding the whole space leaves no route, and excluding the lower half leaves only the upper
  // half.
  EXPECT_EQ(RoutesAround({{0, 0}}).size(), 0u);
  EXPECT_EQ(texts(RoutesAround({{0, 1}})), std::vector<std::string>{"128.0.0.0/1"});
}

TEST(ParseAdapterAddress, KeepsTheHostPart) {
  struct Case {
    std::string text;
    std::optional<std::string> address;  // nothing: refused
    int length = 0;
    bool v4 = false;
  };
  // Host parts are kept, and IPv4-mapped text stays IPv6 with a length limit of 128 even though
  // its address prints as 10.0.0.1. The refused cases are a missing slash, a length over each
  // family's limit, a leading zero, an empty length, trailing junk, a name and empty text.
  const Case cases[] = {
      {"172.19.0.1/30", "172.19.0.1", 30, true},
      {"fdfe:dcba:9876::1/126", "fdfe:dcba:9876::1", 126, false},
      {"0.0.0.0/0", "0.0.0.0", 0, true},
      {"::/1", "::", 1, false},
      {"8000::/1", "8000::", 1, false},
      {"::ffff:10.0.0.1/120", "10.0.0.1", 120, false},
      {"172.19.0.1", std::nullopt},
      {"172.19.0.1/33", std::nullopt},
      {"fd00::1/129", std::nullopt},
      {"172.19.0.1/030", std::nullopt},
      {"172.19.0.1/", std::nullopt},
      {"172.19.0.1/3x", std::nullopt},
      {"brae/30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseAdapterAddress(c.text);
    // ASSERT stops the test here because the checks below dereference `parsed`.
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->ip.String(), *c.address) << c.text;
    EXPECT_EQ(parsed->length, c.length) << c.text;
    EXPECT_EQ(parsed->v4, c.v4) << c.text;
  }
}

// The defaults of the device settings are what the adapter is given.
TEST(ParseAdapterAddress, TheDeviceDefaults) {
  // Default-constructed settings tie the parser to the addresses the device is actually given.
  const DeviceSettings settings;
  const auto v4 = ParseAdapterAddress(settings.ipv4);
  const auto v6 = ParseAdapterAddress(settings.ipv6);
  ASSERT_TRUE(v4 && v6);
  EXPECT_TRUE(v4->v4);
  EXPECT_FALSE(v6->v4);
  EXPECT_EQ(v4->ip, base::IP::V4(172, 19, 0, 1));
}

// The two halves of the IPv6 space: every global, unique-local and mapped address is inside
// exactly one of them.
TEST(Ipv6CaptureRoutes, CoverTheWholeSpace) {
  const auto routes = Ipv6CaptureRoutes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].ip.String() + "/" + std::to_string(routes[0].length), "::/1");
  EXPECT_EQ(routes[1].ip.String() + "/" + std::to_string(routes[1].length), "8000::/1");
  for (const auto& r : routes) EXPECT_FALSE(r.v4);
}

TEST(NameServerList, IPv4AddressesCommaSeparated) {
  EXPECT_EQ(NameServerList(DeviceSettings{}.dns), "1.1.1.1,8.8.8.8");
  // IPv6, names, empty strings and IPv4-mapped text are all left out, and the order of the rest is
  // kept.
  EXPECT_EQ(NameServerList({"9.9.9.9", "2606:4700::1111", "dns.example", "", "::ffff:1.2.3.4", "10.0.0.1"}),
            "9.9.9.9,10.0.0.1");
  EXPECT_EQ(NameServerList({}), "");
}

}  // namespace
}  // namespace brae::tunfwd
