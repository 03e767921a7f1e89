#include "provisioning/provisioning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brae::provisioning {
namespace {

using nlohmann::json;

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'B');

json ValidDocument() {
  json seeds = json::object();
  int n = 1;
  for (const auto id : kSeedIds) {
    seeds[std::string(id)] = {{"host", "127.0.0." + std::to_string(n++)},
                              {"password", "p"},
                              {"obfs_password", "o"},
                              {"tls_cert", "\n-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"}};
  }
  return {{"api", "https://api.example.test/"},
          {"mirrors", {"https://m1.example.test/brae.bin"}},
          {"blob_key", kKeyA},
          {"trusted_keys", {kKeyA, kKeyB}},
          {"policy_key", kKeyB},
          {"fleet_key", kKeyA},
          {"probe_url", "http://127.0.0.1:1/generate_204"},
          {"server_name", "www.example.com"},
          {"seed_nodes", seeds}};
}

TEST(Provisioning, EmbeddedValuesLoad) {
  const auto values = Load();
  ASSERT_TRUE(values.ok()) << values.error().Text();
  EXPECT_EQ(values->trusted_keys.size(), 2u);
  const std::vector<std::string> seedIds{"jp-01", "us-01", "th-01", "tcn-01"};
  ASSERT_EQ(values->seed_nodes.size(), seedIds.size());
  for (std::size_t i = 0; i < seedIds.size(); ++i) {
    EXPECT_EQ(values->seed_nodes[i].id, seedIds[i]);
    EXPECT_TRUE(values->seed_nodes[i].tls_cert.starts_with("-----BEGIN CERTIFICATE-----"));
  }
  EXPECT_EQ(values->invite, values->api + "/i/");
}

TEST(Provisioning, ParsesAndNormalises) {
  const auto values = Parse(ValidDocument().dump());
  ASSERT_TRUE(values.ok()) << values.error().Text();
  EXPECT_EQ(values->api, "https://api.example.test");
  EXPECT_EQ(values->invite, "https://api.example.test/i/");
  EXPECT_EQ(values->policy_key[0], 0xbb);
  EXPECT_EQ(values->seed_nodes[3].host, "127.0.0.4");
  // Surrounding white space of the certificate is not part of the pin.
  EXPECT_EQ(values->seed_nodes[0].tls_cert.front(), '-');
  EXPECT_EQ(values->seed_nodes[0].tls_cert.back(), '-');
}

TEST(Provisioning, BadValuesStopWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short trusted key", [](json& d) { d["trusted_keys"][1] = "abcd"; },
       "appconfig: bad trusted key abcd"},
      {"trusted key not hex", [](json& d) { d["trusted_keys"][0] = std::string(64, 'z'); },
       "appconfig: bad trusted key " + std::string(64, 'z')},
      {"policy key", [](json& d) { d["policy_key"] = kKeyA + "00"; },
       "client: pinned policy public key is invalid"},
      {"fleet key", [](json& d) { d.erase("fleet_key"); }, "client: fleet cache key is invalid"},
      {"blob key", [](json& d) { d["blob_key"] = "x"; }, "appconfig: bad blob key"},
      {"certificate", [](json& d) { d["seed_nodes"]["th-01"]["tls_cert"] = "  "; },
       "client: missing node certificate for th-01"},
      {"seed node", [](json& d) { d["seed_nodes"].erase("tcn-01"); },
       "provisioning: seed node tcn-01 is missing"},
      {"plain http api", [](json& d) { d["api"] = "http://api.example.test"; },
       "provisioning: api must be an https origin, got \"http://api.example.test\""},
  };
  for (const auto& c : cases) {
    json document = ValidDocument();
    c.spoil(document);
    const auto values = Parse(document.dump());
    ASSERT_FALSE(values.ok()) << c.name;
    EXPECT_EQ(values.error().Text(), c.message) << c.name;
  }
  EXPECT_FALSE(Parse("[]").ok());
  EXPECT_FALSE(Parse("{").ok());
}

}  // namespace
}  // namespace brae::provisioning
