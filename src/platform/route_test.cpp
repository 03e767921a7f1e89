#include "platform/route.h"

#include <gtest/gtest.h>

namespace brae::platform {
namespace {

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";

TEST(DefaultRoute, Ipv4Table) {
  struct Case {
    const char* name;
    std::string rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one default",
       "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "enp3s0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "enp3s0"},
      {"first wins a tie",
       "a\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
       "b\t00000000\t0102A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "a"},
      {"a route that is down does not count",
       "down0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth1"},
      {"half the address space is no default",
       "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n", ""},
      {"no routes", "", ""},
      {"damaged lines are skipped",
       "eth0\tzz\n"
       "eth0\t00000000\t0102A8C0\t0003\t0\t0\tx\t00000000\t0\t0\t0\n"
       "eth2\t00000000\t0102A8C0\t0003\t0\t0\t7\t00000000\t0\t0\t0\n",
       "eth2"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultRouteInterface(kRouteHeader + c.rows), c.want) << c.name;
}

TEST(DefaultRoute, Ipv6Table) {
  const std::string zeros(32, '0');
  const auto row = [&](const std::string& destination, const char* length, const char* metric,
                       const char* flags, const char* device) {
    return destination + " " + length + " " + zeros + " 00 fe800000000000000000000000000001 " + metric +
           " 00000001 00000000 " + flags + " " + device + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"default via wlan0", row(zeros, "00", "00000400", "00450003", "wlan0"), "wlan0"},
      {"lowest metric wins",
       row(zeros, "00", "00000600", "00450003", "wlan0") + row(zeros, "00", "00000064", "00450003", "eth0"),
       "eth0"},
      {"unreachable default on lo does not count",
       row(zeros, "00", "ffffffff", "00200200", "lo") + row("fe800000000000000000000000000000", "40", "00000100",
                                                             "00000001", "eth0"),
       ""},
      {"prefix routes are no default", row("20010db8000000000000000000000000", "20", "00000001", "00000001", "eth0"),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultRouteInterface6(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace brae::platform
