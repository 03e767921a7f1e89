#include <gtest/gtest.h>

#include "base/json.h"
#include "nodedial/config.h"
#include "nodedial/dialer.h"
#include "nodedial/outbound.h"
#include "nodedial/test_certs.h"

namespace brae::nodedial {
namespace {

using json = nlohmann::json;

TEST(SplitEntryTest, Table) {
  struct Case {
    std::string entry;
    std::string host;
    int port;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"node.example:443", "node.example", 443, ""},
      {"node.example", "node.example", 8443, ""},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, ""},
      {"192.0.2.1:65535", "192.0.2.1", 65535, ""},
      {"", "", 0, "empty entry"},
      {"node.example:0", "", 0, "bad port in \"node.example:0\""},
      {"node.example:65536", "", 0, "bad port in \"node.example:65536\""},
      {"node.example:http", "", 0, "bad port in \"node.example:http\""},
      {":443", "", 0, "bad entry \":443\": empty host"},
      {"node.example:443/", "", 0, "bad entry \"node.example:443/\": contains whitespace or a path"},
      {"node.example/x", "", 0, "bad entry \"node.example/x\": contains whitespace or a path"},
      {"node example", "", 0, "bad entry \"node example\": contains whitespace or a path"},
      {"node\texample", "", 0, "bad entry \"node\\texample\": contains whitespace or a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = SplitEntry(c.entry);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

Spec realitySpec() {
  return Spec{.Node = "jp-01", .Protocol = "reality", .Server = "203.0.113.7", .Port = 443,
              .Password = "0b0c8f8e-1111-4222-8333-444455556666", .PublicKey = "pk", .ShortID = "ab",
              .SocksPort = 19123};
}

Spec hy2Spec() {
  return Spec{.Node = "us-01", .Protocol = "hy2", .Server = "node.example", .Port = 8443,
              .TLSCert = testing::MakeCert({.cn = "x", .alt = {"DNS:node.example"}}),
              .Password = "pw", .SocksPort = 19124};
}

TEST(OutboundConfigTest, Reality) {
  auto got = OutboundConfig("", realitySpec());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const json want = {
      {"type", "vless"},
      {"tag", "jp-01"},
      {"server", "203.0.113.7"},
      {"server_port", 443},
      {"uuid", "0b0c8f8e-1111-4222-8333-444455556666"},
      {"flow", "xtls-rprx-vision"},
      {"tls",
       {{"enabled", true},
        {"server_name", "203.0.113.7"},
        {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
        {"reality", {{"enabled", true}, {"public_key", "pk"}, {"short_id", "ab"}}}}},
  };
  EXPECT_EQ(json::parse(got->dump()), want);
}

TEST(OutboundConfigTest, RealityFlowAndSNI) {
  Spec spec = realitySpec();
  spec.Flow = "custom";
  spec.SNI = "www.example.com";
  auto got = OutboundConfig("eth1", spec);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)["flow"], "custom");
  EXPECT_EQ((*got)["tls"]["server_name"], "www.example.com");
  EXPECT_EQ((*got)["bind_interface"], "eth1");
}

TEST(OutboundConfigTest, Hysteria2) {
  const Spec spec = hy2Spec();
  auto got = OutboundConfig("", spec);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const json want = {
      {"type", "hysteria2"},
      {"tag", "us-01"},
      {"server", "node.example"},
      {"server_port", 8443},
      {"password", "pw"},
      {"tls",
       {{"enabled", true},
        {"server_name", "node.example"},
        {"alpn", {"h3"}},
        {"insecure", false},
        {"certificate", {spec.TLSCert}}}},
  };
  EXPECT_EQ(json::parse(got->dump()), want);
}

TEST(OutboundConfigTest, Hysteria2Obfs) {
  Spec spec = hy2Spec();
  spec.ObfsPassword = "ob";
  auto got = OutboundConfig("", spec);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(json::parse((*got)["obfs"].dump()), (json{{"type", "salamander"}, {"password", "ob"}}));
}

TEST(OutboundConfigTest, Errors) {
  struct Case {
    std::string name;
    Spec spec;
    std::string want;  // exact, or a prefix ending in ": "
  };
  Spec noCert = hy2Spec();
  noCert.TLSCert.clear();
  Spec wrongName = hy2Spec();
  wrongName.SNI = "other.example";
  Spec unknown = realitySpec();
  unknown.Protocol = "vmess";
  const std::vector<Case> cases = {
      {"no certificate", noCert, "nodedial: hysteria2 requires a pinned certificate"},
      {"pin for another name", wrongName, "nodedial: tls pin does not authenticate other.example: "},
      {"unknown protocol", unknown, "nodedial: unknown protocol \"vmess\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OutboundConfig("", c.spec);
    ASSERT_FALSE(got.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.error().Text().rfind(c.want, 0), 0u) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(InstanceConfigTest, Document) {
  auto got = instanceConfig("", realitySpec());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const auto doc = json::parse(*got);
  const json outbound = json::parse(OutboundConfig("", realitySpec())->dump());
  const json want = {
      {"log", {{"level", "warn"}}},
      {"experimental", {{"cache_file", {{"enabled", true}, {"path", "cache-jp-01-19123.db"}}}}},
      {"inbounds",
       {{{"type", "socks"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 19123}}}},
      {"outbounds", {outbound}},
  };
  EXPECT_EQ(doc, want);
}

TEST(DialerTest, RegisterTable) {
  struct Case {
    std::string name;
    Spec spec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no node", Spec{.Protocol = "hy2", .Server = "s", .Port = 1}, "nodedial: spec requires node"},
      {"no server", Spec{.Node = "n", .Protocol = "hy2", .Port = 1},
       "nodedial: node \"n\" requires server and port"},
      {"no port", Spec{.Node = "n", .Protocol = "hy2", .Server = "s"},
       "nodedial: node \"n\" requires server and port"},
      {"bad protocol", Spec{.Node = "n", .Protocol = "tuic", .Server = "s", .Port = 1},
       "nodedial: node \"n\" unknown protocol \"tuic\""},
      {"empty protocol", Spec{.Node = "n", .Server = "s", .Port = 1},
       "nodedial: node \"n\" unknown protocol \"\""},
      {"hy2", Spec{.Node = "n", .Protocol = "hy2", .Server = "s", .Port = 1}, ""},
      {"reality", Spec{.Node = "n", .Protocol = "reality", .Server = "s", .Port = 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer dialer(nullptr);
    EXPECT_EQ(dialer.Register(c.spec).Text(), c.want);
    EXPECT_EQ(dialer.Spec(c.spec.Node).has_value(), c.want.empty());
  }
}

TEST(DialerTest, LaterRegistrationReplaces) {
  Dialer dialer(nullptr);
  Spec first = realitySpec();
  Spec second = realitySpec();
  second.Server = "198.51.100.1";
  ASSERT_TRUE(dialer.Register(first).ok());
  ASSERT_TRUE(dialer.Register(second).ok());
  ASSERT_TRUE(dialer.Spec("jp-01").has_value());
  EXPECT_EQ(dialer.Spec("jp-01")->Server, "198.51.100.1");
  Spec bad = realitySpec();
  bad.Port = 0;
  EXPECT_FALSE(dialer.Register(bad).ok());
  EXPECT_EQ(dialer.Spec("jp-01")->Server, "198.51.100.1");
  EXPECT_FALSE(dialer.Spec("other").has_value());
}

}  // namespace
}  // namespace brae::nodedial
