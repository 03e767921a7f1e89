#include "killswitch/dnsguard.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace brae::killswitch {
namespace {

TEST(DnsGuardFiltersTest, LookupsLeaveOnlyThroughTheAdapter) {
  struct Case {
    std::string name;
    DnsGuardConnection connection;
    bool lets;
  };
  const std::vector<Case> cases{
      {"the router's resolver over IPv4", {.v6 = false, .remotePort = 53}, false},
      {"the router's resolver over IPv6", {.v6 = true, .remotePort = 53}, false},
      {"a lookup through the adapter", {.v6 = false, .remotePort = 53, .viaAdapter = true}, true},
      {"an IPv6 lookup through the adapter", {.v6 = true, .remotePort = 53, .viaAdapter = true}, true},
      {"a resolver on loopback", {.v6 = false, .remotePort = 53, .loopback = true}, true},
      {"an IPv6 resolver on loopback", {.v6 = true, .remotePort = 53, .loopback = true}, true},
      {"the program's own lookup of a node", {.v6 = false, .remotePort = 53, .fromProgram = true}, true},
      {"the program's own IPv6 lookup", {.v6 = true, .remotePort = 53, .fromProgram = true}, true},
      {"other traffic outside the adapter", {.v6 = false, .remotePort = 443}, true},
      {"multicast DNS", {.v6 = false, .remotePort = 5353}, true},
  };
  const auto filters = DnsGuardFilters();
  for (const auto& c : cases) EXPECT_EQ(DnsGuardLets(filters, c.connection), c.lets) << c.name;
}

TEST(DnsGuardFiltersTest, TheBlockCountsOnlyWhenNoPermitOutweighsIt) {
  const std::vector<DnsGuardFilter> filters{
      {.v6 = false, .match = DnsGuardMatch::kAdapter, .permit = true, .weight = 0},
      {.v6 = false, .match = DnsGuardMatch::kLookup, .permit = false, .weight = 0},
  };
  EXPECT_FALSE(DnsGuardLets(filters, {.remotePort = 53, .viaAdapter = true})) << "a tie is a block";
  EXPECT_TRUE(DnsGuardLets({}, {.remotePort = 53})) << "no filter blocks nothing";
}

// On Linux the guard does nothing; on Windows the filter engine's calls are made, or fail with
// a message that names the call or the adapter (wine may lack the calls or refuse them; there
// may be no adapter "Brae"). Either way closing is harmless, twice too.
TEST(DnsGuardTest, OpensAndClosesOrSaysWhatFailed) {
  auto guard = OpenDnsGuard("Brae");
#ifdef _WIN32
  if (!guard.ok()) {
    std::cout << "dns guard: " << guard.error().Text() << "\n";
    const auto& text = guard.error().Text();
    EXPECT_TRUE(text.rfind("killswitch: fwpuclnt.dll", 0) == 0 || text.rfind("killswitch: Fwpm", 0) == 0 ||
                text == "killswitch: adapter \"Brae\": not found")
        << text;
    return;
  }
  std::cout << "dns guard: the filters were added\n";
#endif
  ASSERT_TRUE(guard.ok()) << guard.error().Text();
  EXPECT_FALSE((*guard)->Close());
  EXPECT_FALSE((*guard)->Close()) << "closing twice is harmless";
}

}  // namespace
}  // namespace brae::killswitch
