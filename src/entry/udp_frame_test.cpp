#include "entry/udp_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brae::entry {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

UdpAddr addr(const char* ip, std::uint16_t port) { return {base::IP::Parse(ip), port}; }

TEST(FrameTest, Table) {
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  struct Case {
    std::string name;
    UdpAddr to;
    Bytes payload;
    Bytes want;
    std::string error;
  };
  const Case cases[] = {
      {"ipv4", addr("1.2.3.4", 53), bytesOf("hi"),
       {0, 0, 0, 0x01, 1, 2, 3, 4, 0x00, 0x35, 'h', 'i'}, ""},
      {"ipv4-mapped goes as ipv4", addr("::ffff:1.2.3.4", 53), bytesOf("hi"),
       {0, 0, 0, 0x01, 1, 2, 3, 4, 0x00, 0x35, 'h', 'i'}, ""},
      {"ipv6", addr("2001:db8::1", 443), bytesOf("x"),
       join({{0, 0, 0, 0x04}, v6, {0x01, 0xbb, 'x'}}), ""},
      {"empty payload", addr("10.0.0.1", 65535), {}, {0, 0, 0, 0x01, 10, 0, 0, 1, 0xff, 0xff}, ""},
      {"no ip", UdpAddr{std::nullopt, 53}, bytesOf("hi"), {},
       "entry: udp destination is not an ip"},
  };
  for (const Case& c : cases) {
    const auto got = Frame(c.to, c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseFrameTest, Table) {
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  struct Case {
    std::string name;
    Bytes datagram;
    UdpAddr from;
    Bytes payload;
    std::string error;
  };
  const Case cases[] = {
      {"ipv4", {0, 0, 0, 0x01, 1, 2, 3, 4, 0x00, 0x35, 'h', 'i'}, addr("1.2.3.4", 53),
       bytesOf("hi"), ""},
      {"ipv6", join({{0, 0, 0, 0x04}, v6, {0x01, 0xbb, 'x'}}), addr("2001:db8::1", 443),
       bytesOf("x"), ""},
      {"a fragment is taken whole", {0xAA, 0xBB, 0x01, 0x01, 1, 2, 3, 4, 0, 7, 'z'},
       addr("1.2.3.4", 7), bytesOf("z"), ""},
      {"header only", {0, 0, 0, 0x01, 9, 9, 9, 9, 0, 1}, addr("9.9.9.9", 1), {}, ""},
      {"name: no ip, the port", join({{0, 0, 0, 0x03, 11}, bytesOf("example.com"), {0, 53, 'q'}}),
       UdpAddr{std::nullopt, 53}, bytesOf("q"), ""},
      {"empty name", {0, 0, 0, 0x03, 0, 0x12, 0x34}, UdpAddr{std::nullopt, 0x1234}, {}, ""},
      {"3 bytes", {0, 0, 0}, {}, {}, "entry: short udp header"},
      {"empty", {}, {}, {}, "entry: short udp header"},
      {"name without its length", {0, 0, 0, 0x03}, {}, {}, "entry: short udp domain"},
      {"unknown type", {0, 0, 0, 0x05, 1, 2, 3, 4, 0, 1}, {}, {}, "entry: bad udp address type 5"},
      {"ipv4 without port", {0, 0, 0, 0x01, 1, 2, 3, 4, 0}, {}, {}, "entry: truncated udp packet"},
      {"ipv6 cut short", {0, 0, 0, 0x04, 1, 2, 3, 4, 5, 6, 7, 8}, {}, {},
       "entry: truncated udp packet"},
      {"name longer than the datagram", {0, 0, 0, 0x03, 10, 'a', 'b', 0, 1}, {}, {},
       "entry: truncated udp packet"},
  };
  for (const Case& c : cases) {
    const auto got = ParseFrame(c.datagram);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->from, c.from) << c.name;
    EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), c.payload) << c.name;
  }
}

TEST(ParseFrameTest, PayloadIsAViewIntoTheDatagram) {
  const Bytes datagram = {0, 0, 0, 0x01, 1, 2, 3, 4, 0, 9, 'a', 'b', 'c'};
  const auto parsed = ParseFrame(datagram);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->payload.data(), datagram.data() + 10);
  EXPECT_EQ(parsed->payload.size(), 3U);
}

TEST(UdpAddrTest, Text) {
  EXPECT_EQ(addr("1.2.3.4", 53).String(), "1.2.3.4:53");
  EXPECT_EQ(addr("::1", 53).String(), "[::1]:53");
  EXPECT_EQ((UdpAddr{std::nullopt, 53}).String(), ":53");
}

}  // namespace
}  // namespace brae::entry
