#include "entry/socks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brae::entry {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(EncodeRequestTest, Table) {
  const std::string longest(255, 'a');
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  struct Case {
    std::string host;
    std::uint16_t port;
    Bytes want;
    std::string error;
  };
  const Case cases[] = {
      {"example.com", 443, join({{5, 1, 0, 0x03, 11}, bytesOf("example.com"), {0x01, 0xbb}}), ""},
      {"10.1.2.3", 80, {5, 1, 0, 0x01, 10, 1, 2, 3, 0, 80}, ""},
      {"::ffff:10.1.2.3", 80, {5, 1, 0, 0x01, 10, 1, 2, 3, 0, 80}, ""},
      {"2001:db8::1", 80, join({{5, 1, 0, 0x04}, v6, {0, 80}}), ""},
      {"010.1.2.3", 80, join({{5, 1, 0, 0x03, 9}, bytesOf("010.1.2.3"), {0, 80}}), ""},
      {"", 80, {5, 1, 0, 0x03, 0, 0, 80}, ""},
      {longest, 1, join({{5, 1, 0, 0x03, 255}, bytesOf(longest), {0, 1}}), ""},
      {longest + "a", 1, {}, "entry: host too long"},
  };
  for (const Case& c : cases) {
    const auto got = encodeRequest(kCommandConnect, c.host, c.port);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.host;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST(EncodeReplyTest, Table) {
  struct Case {
    std::string name;
    std::uint8_t code;
    std::optional<UdpAddr> bound;
    Bytes want;
  };
  const Case cases[] = {
      {"no address", 0x00, std::nullopt, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"failure", 0x01, std::nullopt, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"not supported", 0x07, std::nullopt, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"address without ip", 0x00, UdpAddr{std::nullopt, 9}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"ipv4", 0x00, UdpAddr{base::IP::Parse("127.0.0.1"), 5353},
       {5, 0, 0, 1, 127, 0, 0, 1, 0x14, 0xe9}},
      {"ipv6", 0x00, UdpAddr{base::IP::Parse("::1"), 53},
       {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeReply(c.code, c.bound), c.want) << c.name;
}

}  // namespace
}  // namespace brae::entry
