#include "tunfwd/routes.h"

#include <gtest/gtest.h>

#include <cstdint>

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

TEST(ExcludedRoutes, TheSpecExample) {
  EXPECT_EQ(texts(ExcludedRoutes({"192.168.0.0/16", "localhost", "2001:db8::/32", "192.0.2.7"})),
            (std::vector<std::string>{"192.168.0.0/16", "172.19.0.0/30", "169.254.0.0/16"}));
}

// Every address is covered by exactly one route or by an excluded range; probe a spread.
TEST(RoutesAround, CoverEverythingButTheExcluded) {
  const auto excluded = ExcludedRoutes({"192.168.0.0/16", "10.0.0.0/8"});
  const auto routes = RoutesAround(excluded);
  for (std::uint64_t a = 0; a <= 0xFFFFFFFFull; a += 0x00F00F01ull) {
    const Prefix4 host{static_cast<std::uint32_t>(a), 32};
    int covering = 0;
    for (const auto& r : routes) covering += r.Contains(host) ? 1 : 0;
    bool is_excluded = false;
    for (const auto& e : excluded) is_excluded = is_excluded || e.Contains(host);
    EXPECT_EQ(covering, is_excluded ? 0 : 1) << host.String();
  }
  for (const auto& e : excluded) {
    for (const auto& r : routes) EXPECT_FALSE(r.Contains(e) || e.Contains(r)) << r.String();
  }
  EXPECT_EQ(RoutesAround({{0, 0}}).size(), 0u);
  EXPECT_EQ(texts(RoutesAround({{0, 1}})), std::vector<std::string>{"128.0.0.0/1"});
}

}  // namespace
}  // namespace brae::tunfwd
