#include "app/remote.h"

#include <gtest/gtest.h>

namespace brae::app {
namespace {

provisioning::Values builtIn() {
  provisioning::Values values;
  values.api = "https://api.example.test";
  values.invite = "https://api.example.test/i/";
  return values;
}

TEST(ControlPlane, Choice) {
  struct Case {
    const char* name;
    std::string flag;
    remoteConfig config;
    std::string origin;
    std::string invite;
  };
  const std::vector<Case> cases = {
      {"pinned flag ignores the config", " http://127.0.0.1:8080// ",
       {.api = "https://cfg.example.test", .invite = "https://cfg.example.test/i/"},
       "http://127.0.0.1:8080", "https://api.example.test/i/"},
      {"nothing saved", "", {}, "https://api.example.test", "https://api.example.test/i/"},
      {"config origin", "", {.api = "https://cfg.example.test/"}, "https://cfg.example.test",
       "https://api.example.test/i/"},
      {"config invite", "", {.api = "https://cfg.example.test", .invite = "https://x.test/i/"},
       "https://cfg.example.test", "https://x.test/i/"},
      {"plain http refused", "", {.api = "http://cfg.example.test"}, "https://api.example.test",
       "https://api.example.test/i/"},
  };
  for (const auto& c : cases) {
    const auto choice = controlPlane(c.flag, c.config, builtIn());
    EXPECT_EQ(choice.origin, c.origin) << c.name;
    EXPECT_EQ(choice.invite, c.invite) << c.name;
  }
}

TEST(ControlPlane, ValidAPI) {
  EXPECT_TRUE(validAPI(" https://a.example.test "));
  EXPECT_TRUE(validAPI("HTTPS://a.example.test/path"));
  EXPECT_FALSE(validAPI("https://"));
  EXPECT_FALSE(validAPI("http://a.example.test"));
  EXPECT_FALSE(validAPI(""));
}

TEST(ControlPlane, MirrorOverrideOnlyOnThisMachine) {
  EXPECT_EQ(mirrorOverride("http://127.0.0.1:8090/brae.bin"), "http://127.0.0.1:8090/brae.bin");
  EXPECT_EQ(mirrorOverride("http://localhost:8090/brae.bin"), "");
  EXPECT_EQ(mirrorOverride("https://127.0.0.1:8090/brae.bin"), "");
  EXPECT_EQ(mirrorOverride("http://127.0.0.1.example.test/"), "");
  EXPECT_EQ(mirrorOverride(""), "");
}

}  // namespace
}  // namespace brae::app
