#include "app/bypass.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "app/sysproxy.h"

namespace brae::app {
namespace {

using Texts = std::vector<std::string>;

const Texts kBuiltins = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16"};

Texts builtinsAnd(const Texts& more) {
  Texts list = kBuiltins;
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

TEST(Bypass, ListTable) {
  struct Case {
    const char* policy;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"", kBuiltins},
      {"null", kBuiltins},
      {"[]", kBuiltins},
      {"not json", kBuiltins},
      {R"({"bypass":["1.2.3.0/24"]})", kBuiltins},
      {R"(["1.2.3.0/24", 5])", kBuiltins},  // not a list of texts: counts as empty
      {R"([" 10.0.0.0/8 ", "", "  ", "corp.example", "corp.example", "Corp.example"])",
       builtinsAnd({"corp.example", "Corp.example"})},
      {R"(["\u00a0203.0.113.0/24\t"])", builtinsAnd({"203.0.113.0/24"})},
  };
  for (const auto& c : cases) EXPECT_EQ(bypassWith(c.policy), c.want) << c.policy;
}

TEST(Bypass, ListOfTheApp) {
  const auto client = std::make_shared<testing::FakeClient>();
  App app{client, provisioning::Values{}};
  EXPECT_EQ(bypassList(app), kBuiltins);
  // The policy pack's entries, as the client reports them, follow the built-in ranges.
  client->bypass = R"(["203.0.113.0/24","10.0.0.0/8"])";
  EXPECT_EQ(bypassList(app), builtinsAnd({"203.0.113.0/24"}));
}

TEST(Bypass, OverrideTable) {
  struct Case {
    Texts list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1;localhost;*.local;<local>"},
      {kBuiltins,
       "127.0.0.1;localhost;*.local;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;100.64.0.0/10;169.254.0.0/16;<local>"},
      {{"localhost", " 127.0.0.1 ", "corp.example", "", "corp.example"},
       "127.0.0.1;localhost;*.local;corp.example;<local>"},
      {{"<local>"}, "127.0.0.1;localhost;*.local;<local>;<local>"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyOverride(c.list), c.want);
  EXPECT_EQ(mergeBypass({" a ", "a", "localhost"}), (Texts{"127.0.0.1", "localhost", "*.local", "a"}));
}

TEST(Bypass, ActiveListIsACopy) {
  SystemProxy proxy({nullptr, nullptr, {}});
  EXPECT_TRUE(proxy.currentBypass().empty());
  EXPECT_EQ(proxyOverride(proxy.currentBypass()), "127.0.0.1;localhost;*.local;<local>");
  Texts given = {"a", "b"};
  proxy.setActiveBypass(given);
  given.push_back("c");
  auto got = proxy.currentBypass();
  got.clear();
  EXPECT_EQ(proxy.currentBypass(), (Texts{"a", "b"}));

  // Readers and writers at once see whole lists only.
  std::jthread writer([&proxy] {
    for (int i = 0; i < 1000; ++i) proxy.setActiveBypass(i % 2 == 0 ? Texts{"x"} : Texts{"y", "z"});
  });
  for (int i = 0; i < 1000; ++i) {
    const auto seen = proxy.currentBypass();
    EXPECT_TRUE((seen == Texts{"a", "b"}) || (seen == Texts{"x"}) || (seen == Texts{"y", "z"}));
  }
}

}  // namespace
}  // namespace brae::app
