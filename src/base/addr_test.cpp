/*
 * Table-driven checks for the address helpers. SplitHostPort results are compared on host and
 * port, or on the exact error text. JoinHostPort is checked by feeding its output back through
 * SplitHostPort. ParsePort covers numbers and service names. Each parsed IP is checked through
 * String, IsV4 and IsLoopback, and must read back to an equal value; the V4 and V6 constructors
 * must agree with Parse.
 */
#include "base/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace brae::base {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    // A non-empty `error` makes the case expect failure; host and port are then ignored.
    std::string error;  // empty when the split succeeds
  };
  // The split only places the colon and brackets and never checks the host, so an empty host, an
  // empty port and a zoned host in brackets all succeed. After `]` the next character must be `:`,
  // which is why "[::1]x:80" reports a missing port.
  const Case cases[] = {
      {"127.0.0.1:19731", "127.0.0.1", "19731", ""},
      {"[::1]:19731", "::1", "19731", ""},
      {"example.com:https", "example.com", "https", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1]:80", "", "", "address ::1]:80: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    const Result<HostPort> got = SplitHostPort(c.address);
    if (c.error.empty()) {
      // ASSERT inside the loop ends the whole test at the first bad case, so later cases after a
      // failing one go unchecked.
      ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().Text();
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(got.ok()) << c.address;
      // The full text is compared, including the "address <input>: " prefix, so any change of
      // wording fails here.
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(JoinHostPortTest, BracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  for (const std::string host : {"::1", "10.0.0.1", "fe80::1%eth0", "name"}) {
    const auto split = SplitHostPort(JoinHostPort(host, "8080"));
    ASSERT_TRUE(split.ok()) << host;
    EXPECT_EQ(split->host, host);
    EXPECT_EQ(split->port, "8080");
  }
}

TEST(ParsePortTest, NumbersAndServiceNames) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  // Leading zeros are accepted for ports ("065535"), unlike IPv4 octets. Service names match
  // case-insensitively ("HTTPS"). Signs, spaces and stray letters are rejected, and a 20-digit
  // number must fail rather than wrap into range.
  const Case cases[] = {
      {"0", 0},           {"80", 80},         {"65535", 65535},    {"065535", 65535},
      {"65536", {}},      {"99999999999999999999", {}},            {"", {}},
      {"-1", {}},         {"+80", {}},        {"8o", {}},          {" 80", {}},
      {"http", 80},       {"HTTPS", 443},     {"socks", 1080},     {"ftp", 21},
      {"ssh", 22},        {"smtp", 25},       {"domain", 53},      {"pop3", 110},
      {"imap", 143},      {"gopher", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.text), c.want) << c.text;
}

TEST(IPTest, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string want;  // empty when parsing must fail
    bool v4 = false;
    bool loopback = false;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true, false},
      {"0.0.0.0", "0.0.0.0", true, false},
      {"255.255.255.255", "255.255.255.255", true, false},
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.255.3.9", "127.255.3.9", true, true},
      {"128.0.0.1", "128.0.0.1", true, false},
      {"::", "::", false, false},
      {"::1", "::1", false, true},
      {"::2", "::2", false, false},
      {"2001:db8::1", "2001:db8::1", false, false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false, false},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", false, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, false},  // lone zero group
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0", false, false},                  // longest run
      {"1:0:0:0:0:0:0:0", "1::", false, false},
      {"0:0:0:0:0:0:0:0", "::", false, false},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false, false},
      {"::ffff:127.0.0.1", "127.0.0.1", true, true},
      {"::ffff:1.2.3.4", "1.2.3.4", true, false},
      {"::FFFF:102:304", "1.2.3.4", true, false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false, false},
      {"::1.2.3.4", "::102:304", false, false},
      // Rejected forms.
      {"", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"1.2.3.-4", ""},
      {"1.2.3.4 ", ""},
      {"1..2.3", ""},
      {"localhost", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"1::2::3", ""},
      {":::", ""},
      {":1::", ""},
      {"1:", ""},
      {"1::2:", ""},
      {"12345::", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},  // "::" standing for no group
      {"1:2:3:4:5:6:7", ""},
      {"g::1", ""},
      {"::ffff:01.2.3.4", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"1.2.3.4::", ""},
  };
  for (const Case& c : cases) {
    const std::optional<IP> ip = IP::Parse(c.text);
    if (c.want.empty()) {
      // The streamed message is built only when the expectation fails, that is when `ip`
      // unexpectedly holds a value, so `ip->String()` is never reached on an empty optional.
      EXPECT_FALSE(ip.has_value()) << c.text << " parsed as " << ip->String();
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->String(), c.want) << c.text;
    EXPECT_EQ(ip->IsV4(), c.v4) << c.text;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(IP::Parse(ip->String()), ip) << c.text;  // the printed form reads back
  }
}

TEST(IPTest, ConstructorsAgreeWithParse) {
  EXPECT_EQ(IP::Parse("10.1.2.3"), IP::V4(10, 1, 2, 3));
  // V4 stores the address IPv4-mapped: ten zero bytes, then 0xff 0xff, then the four octets.
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(IP::V4(10, 1, 2, 3).Bytes(), mapped);
  // Equality compares the stored bytes, so a V6 built from mapped bytes equals the matching V4.
  EXPECT_EQ(IP::V6(mapped), IP::V4(10, 1, 2, 3));
  const std::array<std::uint8_t, 16> doc{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0, 0, 0, 1};
  EXPECT_EQ(IP::Parse("2001:db8::1"), IP::V6(doc));
  // Both addresses are loopback, but their bytes differ, so they must not compare equal.
  EXPECT_NE(IP::Parse("::1"), IP::Parse("127.0.0.1"));
}

}  // namespace
}  // namespace brae::base
