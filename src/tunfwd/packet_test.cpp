#include "tunfwd/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace brae::tunfwd {
namespace {

const Endpoint kApp{Ipv4(172, 19, 0, 1), 40000};
const Endpoint kRemote{Ipv4(203, 0, 113, 5), 443};
const Endpoint kFake{Ipv4(172, 19, 0, 2), 10001};
const Endpoint kListener{Ipv4(172, 19, 0, 1), 5555};

Bytes payloadOf(std::string_view text) { return {text.begin(), text.end()}; }

// A TCP segment with complete checksums, built independently of Rewrite.
Bytes tcpSegment(Endpoint src, Endpoint dst, std::uint8_t flags, std::string_view data) {
  Bytes packet(40 + data.size());
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[6] = 0x40;  // DF
  packet[8] = 64;
  packet[9] = kProtoTCP;
  for (int i = 0; i < 4; ++i) {
    packet[12 + i] = static_cast<std::uint8_t>(src.ip >> (24 - 8 * i));
    packet[16 + i] = static_cast<std::uint8_t>(dst.ip >> (24 - 8 * i));
  }
  packet[20] = static_cast<std::uint8_t>(src.port >> 8);
  packet[21] = static_cast<std::uint8_t>(src.port);
  packet[22] = static_cast<std::uint8_t>(dst.port >> 8);
  packet[23] = static_cast<std::uint8_t>(dst.port);
  packet[24] = 0x11;  // seq 0x11223344
  packet[25] = 0x22;
  packet[26] = 0x33;
  packet[27] = 0x44;
  packet[32] = 0x50;
  packet[33] = flags;
  packet[34] = 0xFF;
  std::copy(data.begin(), data.end(), packet.begin() + 40);
  const std::span<std::uint8_t> view(packet);
  std::uint32_t pseudo = (src.ip >> 16) + (src.ip & 0xFFFF) + (dst.ip >> 16) + (dst.ip & 0xFFFF) + kProtoTCP +
                         static_cast<std::uint32_t>(packet.size() - 20);
  const auto tcp_sum = Checksum(view.subspan(20), pseudo);
  packet[36] = static_cast<std::uint8_t>(tcp_sum >> 8);
  packet[37] = static_cast<std::uint8_t>(tcp_sum);
  const auto ip_sum = Checksum(view.first(20));
  packet[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  packet[11] = static_cast<std::uint8_t>(ip_sum);
  return packet;
}

std::uint32_t pseudoSum(const Ipv4Packet& p) {
  return (p.src >> 16) + (p.src & 0xFFFF) + (p.dst >> 16) + (p.dst & 0xFFFF) + p.protocol +
         static_cast<std::uint32_t>(p.Payload().size());
}

// A packet is valid when both checksums verify to zero.
void expectValid(const Ipv4Packet& p) {
  EXPECT_EQ(Checksum(p.bytes.first(p.headerSize)), 0);
  EXPECT_EQ(Checksum(p.Payload(), pseudoSum(p)), 0);
}

TEST(Checksum, KnownHeader) {
  // The IPv4 header example of RFC 1071's usual illustration: checksum 0xb861.
  Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Checksum(header), 0xb861);
}

TEST(Checksum, IncrementalMatchesRecomputation) {
  Bytes data{0x12, 0x34, 0xAB, 0xCD, 0x00, 0x00, 0xFF, 0xFF};
  const auto before = Checksum(data);
  for (const std::uint16_t after : {0x0000, 0xFFFF, 0x1234, 0xEDCB, 0x0001}) {
    Bytes changed = data;
    changed[2] = static_cast<std::uint8_t>(after >> 8);
    changed[3] = static_cast<std::uint8_t>(after);
    const auto expected = Checksum(changed);
    const auto updated = UpdateChecksum(before, 0xABCD, after);
    // 0x0000 and 0xFFFF are the same number in one's complement.
    EXPECT_TRUE(updated == expected || (updated ^ expected) == 0xFFFF) << after;
  }
}

TEST(Parse, Tcp) {
  auto bytes = tcpSegment(kApp, kRemote, 0x02, "");
  bytes.resize(bytes.size() + 7);  // the device's buffer may be longer than the packet
  const auto p = ParseIpv4(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes.size(), 40u);
  EXPECT_EQ(p->protocol, kProtoTCP);
  EXPECT_EQ((Endpoint{p->src, p->srcPort}), kApp);
  EXPECT_EQ((Endpoint{p->dst, p->dstPort}), kRemote);
  EXPECT_TRUE(p->tcp.syn);
  EXPECT_FALSE(p->tcp.ack);
  EXPECT_EQ(p->seq, 0x11223344u);
  EXPECT_FALSE(p->IsFragment());
}

TEST(Parse, RejectsMalformed) {
  const auto good = tcpSegment(kApp, kRemote, 0x02, "abc");
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"too short", [](Bytes& b) { b.resize(19); }},
      {"version 6", [](Bytes& b) { b[0] = 0x65; }},
      {"header length 4 words", [](Bytes& b) { b[0] = 0x44; }},
      {"total length past the buffer", [](Bytes& b) { b[3] = static_cast<std::uint8_t>(b.size() + 1); }},
      {"total length inside the header", [](Bytes& b) { b[2] = 0; b[3] = 10; }},
      {"TCP data offset past the end", [](Bytes& b) { b[32] = 0xF0; }},
      {"TCP header cut", [](Bytes& b) { b.resize(30); b[2] = 0; b[3] = 30; }},
      {"UDP length past the end", [](Bytes& b) { b[9] = kProtoUDP; b[24] = 0xFF; }},
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    c.damage(damaged);
    EXPECT_FALSE(ParseIpv4(damaged)) << c.name;
  }
}

TEST(Rewrite, TcpBothWaysKeepsChecksumsValid) {
  auto bytes = tcpSegment(kApp, kRemote, 0x18, "hello, world");
  auto p = ParseIpv4(bytes);
  ASSERT_TRUE(p);
  Rewrite(*p, kFake, kListener, ChecksumState::Complete);
  expectValid(*p);
  auto again = ParseIpv4(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ((Endpoint{again->src, again->srcPort}), kFake);
  EXPECT_EQ((Endpoint{again->dst, again->dstPort}), kListener);
  Rewrite(*again, kRemote, kApp, ChecksumState::Complete);
  expectValid(*again);
  Rewrite(*again, kApp, kRemote, ChecksumState::Complete);
  EXPECT_EQ(bytes, tcpSegment(kApp, kRemote, 0x18, "hello, world")) << "back where it started";
}

TEST(Rewrite, PartialChecksumTakesOnlyTheAddresses) {
  // With offload the field holds the uncomplemented pseudo-header sum; the kernel adds the
  // header and data later, ports included.
  auto bytes = tcpSegment(kApp, kRemote, 0x18, "data");
  auto p = ParseIpv4(bytes);
  ASSERT_TRUE(p);
  auto set_field = [&](std::uint16_t v) {
    bytes[36] = static_cast<std::uint8_t>(v >> 8);
    bytes[37] = static_cast<std::uint8_t>(v);
  };
  const auto partial_of = [](Endpoint s, Endpoint d, std::size_t len) {
    std::uint32_t sum = (s.ip >> 16) + (s.ip & 0xFFFF) + (d.ip >> 16) + (d.ip & 0xFFFF) + kProtoTCP +
                        static_cast<std::uint32_t>(len);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
  };
  set_field(partial_of(kApp, kRemote, p->Payload().size()));
  Rewrite(*p, kFake, kListener, ChecksumState::Partial);
  const std::uint16_t field = static_cast<std::uint16_t>((bytes[36] << 8) | bytes[37]);
  const auto want = partial_of(kFake, kListener, p->Payload().size());
  EXPECT_TRUE(field == want || (field ^ want) == 0xFFFF);
  EXPECT_EQ(Checksum(p->bytes.first(20)), 0);
}

TEST(Rewrite, UdpChecksumZeroAndComputedZero) {
  // No checksum (0) stays 0.
  auto none = BuildUdp(kApp, kRemote, payloadOf("x"));
  none[26] = 0;
  none[27] = 0;
  auto p = ParseIpv4(none);
  ASSERT_TRUE(p);
  Rewrite(*p, kFake, kListener, ChecksumState::Complete);
  EXPECT_EQ(none[26], 0);
  EXPECT_EQ(none[27], 0);
  EXPECT_EQ(Checksum(p->bytes.first(20)), 0);

  // Find a payload word whose rewritten checksum computes to 0: it must be sent as 0xFFFF.
  for (std::uint32_t word = 0; word <= 0xFFFF; ++word) {
    Bytes payload{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    auto target = BuildUdp(kFake, kListener, payload);
    if (target[26] != 0xFF || target[27] != 0xFF) continue;  // BuildUdp wrote 0xFFFF for a 0
    auto bytes = BuildUdp(kApp, kRemote, payload);
    auto q = ParseIpv4(bytes);
    ASSERT_TRUE(q);
    Rewrite(*q, kFake, kListener, ChecksumState::Complete);
    EXPECT_EQ(bytes[26], 0xFF);
    EXPECT_EQ(bytes[27], 0xFF);
    expectValid(*q);
    return;
  }
  FAIL() << "no payload yields a zero checksum";
}

TEST(Build, UdpIsValid) {
  const Bytes payload(16384, 0x5A);
  auto bytes = BuildUdp(kRemote, kApp, payload);
  const auto p = ParseIpv4(bytes);
  ASSERT_TRUE(p);
  expectValid(*p);
  EXPECT_EQ(p->TransportPayload().size(), payload.size());
  EXPECT_EQ((Endpoint{p->src, p->srcPort}), kRemote);
}

TEST(Build, ResetAnswersTheSegment) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::string data;
    bool ack;
    std::uint32_t seq;
    std::uint32_t ackNumber;
  } cases[] = {
      // Without ACK: sequence 0, acknowledging the segment's sequence space (SYN counts one).
      {"syn", 0x02, "", true, 0, 0x11223345},
      {"data without ack", 0x00, "abcd", true, 0, 0x11223348},
      {"fin without ack", 0x01, "", true, 0, 0x11223345},
      // With ACK: the segment's acknowledgment number as sequence number, no ACK.
      {"ack", 0x10, "abcd", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto bytes = tcpSegment(kApp, kRemote, c.flags, c.data);
    bytes[28] = 0xAA;  // ack number 0xAA000000
    const auto segment = ParseIpv4(bytes);
    ASSERT_TRUE(segment) << c.name;
    auto reset = BuildTcpReset(*segment);
    const auto r = ParseIpv4(reset);
    ASSERT_TRUE(r) << c.name;
    expectValid(*r);
    EXPECT_TRUE(r->tcp.rst) << c.name;
    EXPECT_EQ((Endpoint{r->src, r->srcPort}), kRemote) << c.name;
    EXPECT_EQ((Endpoint{r->dst, r->dstPort}), kApp) << c.name;
    EXPECT_EQ(r->tcp.ack, c.ack) << c.name;
    if (c.ack) {
      EXPECT_EQ(r->seq, c.seq) << c.name;
      EXPECT_EQ(r->ackNumber, c.ackNumber) << c.name;
    } else {
      EXPECT_EQ(r->seq, 0xAA000000u) << c.name;
    }
  }
}

}  // namespace
}  // namespace brae::tunfwd

namespace brae::tunfwd {
namespace {

TEST(Build, ResetRefusesIPv6Connections) {
  // A SYN from 2001:db8::1 port 40000 to 2001:db8::2 port 443.
  Bytes syn(60);
  syn[0] = 0x60;
  syn[5] = 20;
  syn[6] = kProtoTCP;
  syn[7] = 64;
  syn[8] = 0x20, syn[9] = 0x01, syn[10] = 0x0d, syn[11] = 0xb8, syn[23] = 1;
  syn[24] = 0x20, syn[25] = 0x01, syn[26] = 0x0d, syn[27] = 0xb8, syn[39] = 2;
  syn[40] = 0x9c, syn[41] = 0x40, syn[42] = 0x01, syn[43] = 0xbb;
  syn[47] = 7;  // seq 7
  syn[52] = 0x50;
  syn[53] = 0x02;
  const auto reset = BuildTcpReset6(syn);
  ASSERT_TRUE(reset);
  const std::span<const std::uint8_t> r(*reset);
  EXPECT_EQ(r[39], 1) << "back to the sender";
  EXPECT_EQ(r[23], 2);
  EXPECT_EQ(r[40], 0x01);
  EXPECT_EQ(r[41], 0xbb);
  EXPECT_EQ(r[53], 0x14) << "RST+ACK";
  EXPECT_EQ(r[51], 8) << "acknowledges the SYN";
  std::uint32_t pseudo = SumWords(r.subspan(8, 32)) + 20 + kProtoTCP;
  EXPECT_EQ(Checksum(r.subspan(40), pseudo), 0);

  Bytes rst = syn;
  rst[53] = 0x04;
  EXPECT_FALSE(BuildTcpReset6(rst)) << "a reset is never answered";
  Bytes udp = syn;
  udp[6] = kProtoUDP;
  EXPECT_FALSE(BuildTcpReset6(udp));
}

}  // namespace
}  // namespace brae::tunfwd
