/*
 * Checks the prefix parser, the plan builder and the nftables text against fixed inputs and exact
 * expected results. The prefix tests cover both the canonical form an accepted network is written
 * back in and the refused inputs, including text with spaces, quotes or nftables syntax. The plan
 * tests show that one bad node entry refuses the whole plan, while a bad bypass entry is only left
 * out. The ruleset tests compare the whole transaction text, so any change to rule order or
 * spacing in Ruleset must be made here too.
 */
#include "killswitch/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brae::killswitch {
namespace {

TEST(PrefixTest, ParsesToTheCanonicalNetwork) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases{
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.0.0/16", "192.168.0.0/16"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"1.2.3.4", "1.2.3.4/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fe80::1/10", "fe80::/10"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"::/0", "::/0"},
      {"::ffff:10.9.8.7/24", "10.9.8.0/24"},
  };
  for (const auto& c : cases) {
    const auto prefix = ParsePrefix(c.text);
    ASSERT_TRUE(prefix) << c.text;
    EXPECT_EQ(prefix->String(), c.want) << c.text;
  }
}

// Refused forms include leading zeros in a length or an octet, signs, surrounding spaces, zone
// ids, lengths past 32 or 128, a second slash, and trailing text that would otherwise reach the
// ruleset.
TEST(PrefixTest, RefusesWhatIsNotANetwork) {
  for (const std::string text : {"", "10.0.0.0/33", "fe80::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.256/8",
                                 "010.0.0.0/8", "1.2.3.4/-1", "1.2.3.4/+8", "example.com", "*.local", "10.0.0.0/8 ",
                                 " 10.0.0.0/8", "fe80::1%eth0/64", "10.0.0.0/8\"; flush ruleset", "10.0.0.0/8/8",
                                 "1.2.3.4/1000"}) {
    EXPECT_FALSE(ParsePrefix(text)) << text;
  }
}

// The fourth entry repeats the first and is kept once. The bracketed mapped address becomes a
// plain IPv4 endpoint, so its rules go to the IPv4 side.
TEST(PlanTest, TakesNodesAsAddressesAndPorts) {
  const auto plan = MakePlan({.nodes = {"127.0.0.5:8443", "[2001:db8::7]:443", "[::ffff:198.51.100.9]:8443",
                                        "127.0.0.5:8443"},
                              .bypass = {},
                              .tunInterface = ""});
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  ASSERT_EQ(plan->nodes.size(), 3u);  // the repeated entry once
  EXPECT_EQ(plan->nodes[0].address.String(), "127.0.0.5");
  EXPECT_EQ(plan->nodes[0].port, 8443);
  EXPECT_EQ(plan->nodes[1].address.String(), "2001:db8::7");
  EXPECT_EQ(plan->nodes[2].address.String(), "198.51.100.9");
  EXPECT_TRUE(plan->nodes[2].address.IsV4());
}

// Each bad entry follows a valid one, so the failure comes from the bad entry alone. The rfind
// with position 0 checks that the error text begins with the "killswitch: node " prefix.
TEST(PlanTest, RefusesBadNodeEntries) {
  for (const std::string entry : {"node.example:443", "1.2.3.4", "1.2.3.4:0", "1.2.3.4:70000", "[fe80::1%eth0]:443",
                                  "1.2.3.4:443\n", "1.2.3.4:443 accept", "1.2.3.4\"; flush ruleset:443",
                                  "[1.2.3.4]:x", "1.2.3.999:443", ":443"}) {
    const auto plan = MakePlan({.nodes = {"127.0.0.1:8443", entry}, .bypass = {}, .tunInterface = ""});
    ASSERT_FALSE(plan.ok()) << entry;
    EXPECT_EQ(plan.error().Text().rfind("killswitch: node ", 0), 0u) << plan.error().Text();
  }
}

// The three link ranges come first. After them come the networks in their input order, each in
// canonical form and each once. Names, and "bad/99" (which does not parse), are dropped without an
// error.
TEST(PlanTest, KeepsTheNetworksOfTheBypassListAfterTheLinkRanges) {
  const auto plan = MakePlan({.nodes = {},
                              .bypass = {"10.0.0.0/8", "*.corp.example", "192.168.1.7/16", "localhost",
                                         "10.0.0.0/8", "fd00::/8", "bad/99"},
                              .tunInterface = ""});
  ASSERT_TRUE(plan.ok());
  std::vector<std::string> lan;
  for (const auto& prefix : plan->lan) lan.push_back(prefix.String());
  EXPECT_EQ(lan, (std::vector<std::string>{"255.255.255.255/32", "fe80::/10", "ff02::/16", "10.0.0.0/8",
                                           "192.168.0.0/16", "fd00::/8"}));
}

// Fifteen characters pass and sixteen do not. Spaces, quotes and non-ASCII letters are refused. An
// accepted name is kept unchanged.
TEST(PlanTest, TakesOnlyInterfaceNamesBothSystemsAccept) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"Brae", true},
                                         {"tun0", true},
                                         {"wg-a.b_c", true},
                                         {"fifteen-chars-x", true},
                                         {"sixteen-chars-xx", false},
                                         {"two words", false},
                                         {"x\"; flush", false},
                                         {"网卡", false}}) {
    const auto plan = MakePlan({.nodes = {}, .bypass = {}, .tunInterface = c.name});
    EXPECT_EQ(plan.ok(), c.ok) << c.name;
    if (plan.ok()) {
      EXPECT_EQ(plan->tunInterface, c.name);
    }
  }
}

// The transaction first declares the table, then deletes it, then rebuilds it, so the delete
// cannot fail when the table is absent. IPv4 and IPv6 networks go into one set per family, each
// node gets one rule for both TCP and UDP, and anything left is rejected: TCP with a reset and the
// rest with admin-prohibited.
TEST(RulesetTest, ReplacesTheTableInOneTransaction) {
  const auto plan = MakePlan({.nodes = {"127.0.0.5:8443", "198.51.100.9:443", "[2001:db8::7]:8443"},
                              .bypass = {"10.0.0.0/8", "fd00::/8"},
                              .tunInterface = "Brae"});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Ruleset(*plan),
            "table inet brae\n"
            "delete table inet brae\n"
            "table inet brae {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tip daddr 127.0.0.0/8 accept\n"
            "\t\tip6 daddr ::1 accept\n"
            "\t\toifname \"Brae\" accept\n"
            "\t\tip daddr { 255.255.255.255/32, 10.0.0.0/8 } accept\n"
            "\t\tip6 daddr { fe80::/10, ff02::/16, fd00::/8 } accept\n"
            "\t\tip daddr 127.0.0.5 meta l4proto { tcp, udp } th dport 8443 accept\n"
            "\t\tip daddr 198.51.100.9 meta l4proto { tcp, udp } th dport 443 accept\n"
            "\t\tip6 daddr 2001:db8::7 meta l4proto { tcp, udp } th dport 8443 accept\n"
            "\t\tmeta l4proto tcp counter reject with tcp reset\n"
            "\t\tcounter reject with icmpx type admin-prohibited\n"
            "\t}\n"
            "}\n");
}

// An empty input still yields the link ranges. The removal text must be an exact prefix of every
// full ruleset.
TEST(RulesetTest, WithoutNodesOrAdapterOnlyLoopbackAndTheLocalNetworkPass) {
  const auto plan = MakePlan({});
  ASSERT_TRUE(plan.ok());
  const std::string text = Ruleset(*plan);
  EXPECT_EQ(text.find("oifname \"Brae\""), std::string::npos);
  EXPECT_EQ(text.find("th dport"), std::string::npos);
  EXPECT_NE(text.find("ip6 daddr { fe80::/10, ff02::/16 } accept\n"), std::string::npos);
  EXPECT_EQ(RemovalRuleset(), "table inet brae\ndelete table inet brae\n");
  EXPECT_EQ(text.rfind(RemovalRuleset(), 0), 0u);
}

}  // namespace
}  // namespace brae::killswitch
