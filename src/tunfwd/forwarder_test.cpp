#include "tunfwd/forwarder.h"

#include <gtest/gtest.h>

#include "tunfwd/handler.h"

namespace brae::tunfwd {
namespace {

TEST(Forwarder, InvalidPortCreatesNothing) {
  for (const int port : {0, -1, 65536}) {
    auto forwarder = Forwarder::Open(port, {"10.0.0.0/8"});
    ASSERT_FALSE(forwarder.ok()) << port;
    EXPECT_EQ(forwarder.error().Text(), kErrInvalidPort);
  }
}

TEST(Forwarder, DeviceSettingsOfTheBypassList) {
  const auto settings = ForwarderDeviceSettings({"192.168.0.0/16", "localhost", "fd00::/8", "192.0.2.7"});
  EXPECT_EQ(settings.name, "Brae");
  EXPECT_EQ(settings.ipv4, "172.19.0.1/30");
  EXPECT_EQ(settings.ipv6, "fdfe:dcba:9876::1/126");
  EXPECT_EQ(settings.mtu, 1280);
  EXPECT_TRUE(settings.autoRoute);
  EXPECT_FALSE(settings.strictRoute);
  EXPECT_EQ(settings.dns.size(), 2u);
  ASSERT_EQ(settings.excluded.size(), 3u);
  EXPECT_EQ(settings.excluded[0].String(), "192.168.0.0/16");
}

}  // namespace
}  // namespace brae::tunfwd
