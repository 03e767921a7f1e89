#include <gtest/gtest.h>

#include "nodedial/cert.h"
#include "nodedial/test_certs.h"

namespace brae::nodedial {
namespace {

using testing::CertOptions;
using testing::MakeCert;

struct Case {
  std::string name;
  std::string pem;
  std::string serverName;
  std::string want;  // exact text, or a prefix ending in ": " when the cause varies; empty: ok
};

std::vector<Case> cases() {
  const std::string hostCert = MakeCert({.cn = "c.example", .alt = {"DNS:h.example"}});
  const std::string cnOnly = MakeCert({.cn = "c.example"});
  const std::string wildcard = MakeCert({.cn = "w", .alt = {"DNS:*.w.example"}});
  const std::string ipCert = MakeCert({.cn = "ip", .alt = {"IP:127.0.0.1"}});
  const std::string der = "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n";
  return {
      {"empty server name", hostCert, "", "nodedial: tls pin needs a server name"},
      {"no pem", "hello", "h.example", "nodedial: tls pin is not a PEM certificate"},
      {"private key", testing::MakeKeyPEM(), "h.example", "nodedial: tls pin is not a PEM certificate"},
      {"two certificates", hostCert + cnOnly, "h.example", "nodedial: tls pin must be a single certificate"},
      {"trailing blank line", hostCert + "\n\n", "h.example", ""},
      {"leading text", "pinned:\n" + hostCert, "h.example", ""},
      {"bad der", der, "h.example", "nodedial: tls pin: x509: "},
      {"expired", MakeCert({.cn = "c.example", .notBefore = -7200, .notAfter = -3600}), "c.example",
       "nodedial: tls pin is not a trust anchor: x509: "},
      {"not yet valid", MakeCert({.cn = "c.example", .notBefore = 3600, .notAfter = 7200}), "c.example",
       "nodedial: tls pin is not a trust anchor: x509: "},
      {"client auth only", MakeCert({.cn = "c.example", .extKeyUsage = "clientAuth"}), "c.example",
       "nodedial: tls pin is not a trust anchor: x509: "},
      {"server auth usage", MakeCert({.cn = "c.example", .extKeyUsage = "serverAuth"}), "c.example", ""},
      {"san host", hostCert, "h.example", ""},
      {"san host other case", hostCert, "H.Example", ""},
      {"san ignores common name", hostCert, "c.example",
       "nodedial: tls pin does not authenticate c.example: x509: certificate is valid for h.example, not c.example"},
      {"wildcard one label", wildcard, "a.w.example", ""},
      {"wildcard bare domain", wildcard, "w.example", "nodedial: tls pin does not authenticate w.example: "},
      {"wildcard two labels", wildcard, "a.b.w.example", "nodedial: tls pin does not authenticate a.b.w.example: "},
      {"ip san", ipCert, "127.0.0.1", ""},
      {"ip san other ip", ipCert, "127.0.0.2", "nodedial: tls pin does not authenticate 127.0.0.2: "},
      {"common name", cnOnly, "c.example", ""},
      {"common name other case", cnOnly, "C.example",
       "nodedial: tls pin common name is \"c.example\", want \"C.example\""},
  };
}

TEST(TrustedCertTest, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const base::Error err = TrustedCert(c.pem, c.serverName);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else if (c.want.ends_with(": ")) {
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
      EXPECT_GT(err.Text().size(), c.want.size());
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

TEST(TrustedCertTest, CauseStaysReachable) {
  const base::Error err =
      TrustedCert(MakeCert({.cn = "c.example", .notBefore = -7200, .notAfter = -3600}), "c.example");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Cause().Text().find("expired"), std::string::npos) << err.Cause().Text();
}

}  // namespace
}  // namespace brae::nodedial
