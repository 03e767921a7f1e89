#include "killswitch/firewall.h"

#include <gtest/gtest.h>

#include <iostream>

namespace brae::killswitch {
namespace {

#ifdef _WIN32
// The filter engine's calls are made, or fail with a message that names the call; either way
// lifting leaves nothing behind. (Wine may lack the calls or refuse them.)
TEST(FirewallTest, AppliesAndLiftsOrSaysWhichCallFailed) {
  auto firewall = OpenFirewall();
  if (!firewall.ok()) {
    std::cout << "firewall: " << firewall.error().Text() << "\n";
    EXPECT_EQ(firewall.error().Text().rfind("killswitch: fwpuclnt.dll", 0), 0u) << firewall.error().Text();
    return;
  }
  const auto plan = MakePlan({.nodes = {"127.0.0.5:8443", "[2001:db8::7]:443"},
                              .bypass = {"10.0.0.0/8"},
                              .tunInterface = "Brae"});
  ASSERT_TRUE(plan.ok());
  if (auto err = (*firewall)->Apply(*plan)) {
    std::cout << "firewall: " << err.Text() << "\n";
    EXPECT_EQ(err.Text().rfind("killswitch: Fwpm", 0), 0u) << err.Text();
  } else {
    std::cout << "firewall: the filters were added\n";
    EXPECT_FALSE((*firewall)->Apply(*plan)) << "a second plan replaces the first";
  }
  EXPECT_FALSE((*firewall)->Lift());
  EXPECT_FALSE((*firewall)->Lift()) << "lifting twice is harmless";
}
#endif

TEST(FirewallTest, NothingLeftOverIsNothingToRepair) {
  // On Linux this only looks for the table (none here); on Windows there is never any.
  EXPECT_FALSE(RemoveLeftover());
}

}  // namespace
}  // namespace brae::killswitch
