#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/core.h"
#include "core/registry.h"
#include "core/test_specs.h"
#include "nodedial/config.h"

namespace brae::core {
namespace {

using json = nlohmann::json;

// Builds without QUIC check Hysteria2 configurations with the core's own, plainer rules.
std::string hy2Text(const char* withProtocol, const char* without) {
#ifdef BRAE_HAVE_HYSTERIA2
  static_cast<void>(without);
  return withProtocol;
#else
  static_cast<void>(withProtocol);
  return without;
#endif
}

json generated(const nodedial::Spec& spec, std::string_view protectIF = "eth0") {
  auto text = nodedial::instanceConfig(protectIF, spec);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return json::parse(*text);
}

json directConfig() {
  return json::parse(R"({
    "log": {"level": "debug"},
    "experimental": {"cache_file": {"enabled": false}},
    "inbounds": [{"type": "socks", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "direct", "tag": "out", "bind_interface": "lo"}]
  })");
}

base::Error check(const json& doc) { return Core().CheckConfig(doc.dump()); }

TEST(ConfigTest, AcceptsGeneratedAndBuiltInConfigurations) {
  auto hy2NoObfs = testing::Hy2Spec();
  hy2NoObfs.ObfsPassword.clear();
  auto realityDefaults = testing::RealitySpec();
  realityDefaults.SNI.clear();
  realityDefaults.ShortID.clear();
  const std::vector<std::pair<std::string, json>> good = {
      {"hy2", generated(testing::Hy2Spec())},
      {"hy2 without obfs or interface", generated(hy2NoObfs, "")},
      {"reality", generated(testing::RealitySpec())},
      {"reality with defaults", generated(realityDefaults, "")},
      {"socks and direct", directConfig()},
      {"outbounds only", json::parse(R"({"outbounds": [{"type": "direct"}]})")},
      {"ipv6 loopback", json::parse(R"({"inbounds": [{"type": "socks", "listen": "::1",
         "listen_port": 1080}], "outbounds": [{"type": "direct"}]})")},
  };
  for (const auto& [name, doc] : good) {
    EXPECT_FALSE(check(doc)) << name << ": " << check(doc).Text();
  }
}

TEST(ConfigTest, ParsesLogLevelAndCacheFile) {
  const auto config = ParseConfig(generated(testing::Hy2Spec()).dump(), DefaultRegistry());
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->logLevel, "warn");
  EXPECT_TRUE(config->cacheFile.enabled);
  EXPECT_EQ(config->cacheFile.path, "cache-hk-1-19100.db");
  ASSERT_EQ(config->inbounds.size(), 1U);
  ASSERT_EQ(config->outbounds.size(), 1U);
  EXPECT_EQ(config->outbounds[0]["type"], "hysteria2");
}

struct BadCase {
  std::string name;
  json doc;
  std::string patch;  // a JSON patch applied to `doc`
  std::string error;
};

TEST(ConfigTest, NamesTheOffendingMember) {
  const json hy2 = generated(testing::Hy2Spec());
  const json reality = generated(testing::RealitySpec());
  const json direct = directConfig();
  const std::vector<BadCase> cases = {
      {"unknown top-level member", direct, R"([{"op":"add","path":"/route","value":{}}])",
       "core: route: unknown member"},
      {"log not an object", direct, R"([{"op":"replace","path":"/log","value":"warn"}])",
       "core: log: must be an object"},
      {"unknown log level", direct, R"([{"op":"replace","path":"/log/level","value":"loud"}])",
       "core: log.level: unknown level \"loud\""},
      {"cache enabled not a boolean", hy2,
       R"([{"op":"replace","path":"/experimental/cache_file/enabled","value":"yes"}])",
       "core: experimental.cache_file.enabled: must be true or false"},
      {"empty cache path", hy2,
       R"([{"op":"replace","path":"/experimental/cache_file/path","value":""}])",
       "core: experimental.cache_file.path: must not be empty"},
      {"no outbounds", direct, R"([{"op":"remove","path":"/outbounds"}])",
       "core: outbounds: missing"},
      {"empty outbounds", direct, R"([{"op":"replace","path":"/outbounds","value":[]}])",
       "core: outbounds: must not be empty"},
      {"inbounds not a list", direct, R"([{"op":"replace","path":"/inbounds","value":{}}])",
       "core: inbounds: must be a list"},
      {"outbound not an object", direct, R"([{"op":"replace","path":"/outbounds/0","value":1}])",
       "core: outbounds[0]: must be an object"},
      {"outbound without type", direct, R"([{"op":"remove","path":"/outbounds/0/type"}])",
       "core: outbounds[0].type: missing"},
      {"unknown outbound type", direct,
       R"([{"op":"replace","path":"/outbounds/0/type","value":"ftp"}])",
       "core: outbounds[0].type: unknown outbound type \"ftp\""},
      {"unknown inbound type", direct,
       R"([{"op":"replace","path":"/inbounds/0/type","value":"http"}])",
       "core: inbounds[0].type: unknown inbound type \"http\""},
      {"duplicate outbound tag", direct,
       R"([{"op":"add","path":"/outbounds/-","value":{"type":"direct","tag":"out"}}])",
       "core: outbounds[1].tag: duplicate tag \"out\""},
      {"tag not a string", direct, R"([{"op":"replace","path":"/outbounds/0/tag","value":7}])",
       "core: outbounds[0].tag: must be a string"},
      {"server port zero", hy2, R"([{"op":"replace","path":"/outbounds/0/server_port","value":0}])",
       hy2Text("core: outbounds[0].server_port: 0 is not a port", "core: outbounds[0].server_port: must be 1..65535")},
      {"server port too large", reality,
       R"([{"op":"replace","path":"/outbounds/0/server_port","value":65536}])",
       "core: outbounds[0].server_port: must be a port from 1 to 65535"},
      {"server port as text", hy2,
       R"([{"op":"replace","path":"/outbounds/0/server_port","value":"443"}])",
       hy2Text("core: outbounds[0].server_port: must be an integer", "core: outbounds[0].server_port: must be 1..65535")},
      {"empty server", hy2, R"([{"op":"replace","path":"/outbounds/0/server","value":""}])",
       hy2Text("core: outbounds[0].server: empty", "core: outbounds[0].server: must not be empty")},
      {"hy2 without password", hy2, R"([{"op":"remove","path":"/outbounds/0/password"}])",
       "core: outbounds[0].password: missing"},
      {"hy2 unknown obfs", hy2,
       R"([{"op":"replace","path":"/outbounds/0/obfs/type","value":"xor"}])",
       hy2Text("core: outbounds[0].obfs.type: unknown obfuscation \"xor\"", "core: outbounds[0].obfs.type: must be one of \"salamander\"")},
      {"hy2 tls disabled", hy2,
       R"([{"op":"replace","path":"/outbounds/0/tls/enabled","value":false}])",
       "core: outbounds[0].tls.enabled: must be true"},
      {"hy2 without tls", hy2, R"([{"op":"remove","path":"/outbounds/0/tls"}])",
       "core: outbounds[0].tls: missing"},
      {"bind interface not text", hy2,
       R"([{"op":"replace","path":"/outbounds/0/bind_interface","value":true}])",
       "core: outbounds[0].bind_interface: must be a string"},
      {"vless bad uuid", reality, R"([{"op":"replace","path":"/outbounds/0/uuid","value":"abc"}])",
       "core: outbounds[0].uuid: not a UUID"},
      {"vless unknown flow", reality,
       R"([{"op":"replace","path":"/outbounds/0/flow","value":"xtls-rprx-direct"}])",
       "core: outbounds[0].flow: unknown flow \"xtls-rprx-direct\" (known: \"xtls-rprx-vision\")"},
      {"vless bad public key", reality,
       R"([{"op":"replace","path":"/outbounds/0/tls/reality/public_key","value":"short"}])",
       "core: outbounds[0].tls.reality.public_key: must be 32 bytes in base64url"},
      {"vless bad short id", reality,
       R"([{"op":"replace","path":"/outbounds/0/tls/reality/short_id","value":"xyz"}])",
       "core: outbounds[0].tls.reality.short_id: must be an even number of hex digits, at most 16"},
      {"vless without reality", reality, R"([{"op":"remove","path":"/outbounds/0/tls/reality"}])",
       "core: outbounds[0].tls.reality.enabled: must be true"},
      {"socks on all addresses", direct,
       R"([{"op":"replace","path":"/inbounds/0/listen","value":"0.0.0.0"}])",
       "core: inbounds[0].listen: must be a loopback address"},
      {"socks listen not an address", direct,
       R"([{"op":"replace","path":"/inbounds/0/listen","value":"localhost"}])",
       "core: inbounds[0].listen: must be an IP address"},
      {"socks port too large", direct,
       R"([{"op":"replace","path":"/inbounds/0/listen_port","value":65536}])",
       "core: inbounds[0].listen_port: must be 0..65535"},
      {"socks without port", direct, R"([{"op":"remove","path":"/inbounds/0/listen_port"}])",
       "core: inbounds[0].listen_port: missing"},
      {"socks users", direct, R"([{"op":"add","path":"/inbounds/0/users","value":[]}])",
       "core: inbounds[0].users: unknown member"},
      {"direct unknown member", direct,
       R"([{"op":"add","path":"/outbounds/0/server","value":"x"}])",
       "core: outbounds[0].server: unknown member"},
  };
  for (const auto& c : cases) {
    const json doc = c.doc.patch(json::parse(c.patch));
    EXPECT_EQ(check(doc).Text(), c.error) << c.name;
  }
}

TEST(ConfigTest, RejectsDocumentsThatAreNoObject) {
  EXPECT_EQ(Core().CheckConfig("{").Text(), "core: configuration is not valid JSON");
  EXPECT_EQ(Core().CheckConfig("[]").Text(), "core: configuration must be a JSON object");
}

TEST(ConfigTest, LogLevels) {
  EXPECT_TRUE(LogLevelPasses("warn", "info"));
  EXPECT_TRUE(LogLevelPasses("error", "warn"));
  EXPECT_FALSE(LogLevelPasses("info", "warn"));
  EXPECT_FALSE(LogLevelPasses("debug", "info"));
  EXPECT_TRUE(LogLevelPasses("debug", "trace"));
}

TEST(ConfigTest, SetupNeedsAnExistingWorkingDirectory) {
  Core core;
  EXPECT_FALSE(core.Setup({.workingPath = ::testing::TempDir()}));
  EXPECT_EQ(core.Setup({.workingPath = "/nonexistent/brae-core"}).Text(),
            "core: setup: working path \"/nonexistent/brae-core\" is not a directory");
}

}  // namespace
}  // namespace brae::core
