#include "core/hysteria2/wire.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <utility>
#include <vector>

namespace brae::core::hysteria2 {
namespace {

TEST(VarintTest, RoundTripsAtEveryLength) {
  for (const std::uint64_t value : {0ULL, 63ULL, 64ULL, 16383ULL, 16384ULL, 0x401ULL,
                                    (1ULL << 30) - 1, 1ULL << 30, (1ULL << 62) - 1}) {
    Bytes out;
    AppendVarint(out, value);
    EXPECT_EQ(out.size(), VarintLength(value));
    const auto read = ReadVarint(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, value);
    EXPECT_EQ(read->length, out.size());
    EXPECT_FALSE(ReadVarint(std::span(out).first(out.size() - 1)).has_value() && out.size() > 1);
  }
}

TEST(VarintTest, KnownEncodings) {
  Bytes out;
  AppendVarint(out, 0x401);  // the TCP request frame type
  EXPECT_EQ(out, (Bytes{0x44, 0x01}));
  out.clear();
  AppendVarint(out, 151288809941952652ULL);  // RFC 9000 sample
  EXPECT_EQ(out, (Bytes{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}));
}

TEST(TCPFrameTest, RequestRoundTripsAndNeedsAllBytes) {
  const Bytes frame = EncodeTCPRequest("example.com:443", 100);
  EXPECT_EQ(frame[0], 0x44);
  EXPECT_EQ(frame[1], 0x01);
  EXPECT_EQ(frame[2], 15);
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    TCPRequest partial;
    EXPECT_EQ(ParseTCPRequest(std::span(frame).first(cut), partial), Parse::kNeedMore) << cut;
  }
  Bytes withData = frame;
  withData.push_back('x');
  TCPRequest request;
  ASSERT_EQ(ParseTCPRequest(withData, request), Parse::kDone);
  EXPECT_EQ(request.address, "example.com:443");
  EXPECT_EQ(request.consumed, frame.size());
}

TEST(TCPFrameTest, RejectsOtherFrameTypesAndHugeLengths) {
  TCPRequest request;
  EXPECT_EQ(ParseTCPRequest(Bytes{0x01, 0x00}, request), Parse::kBad);  // an HTTP/3 HEADERS frame
  Bytes huge{0x44, 0x01};
  AppendVarint(huge, 100000);
  EXPECT_EQ(ParseTCPRequest(huge, request), Parse::kBad);
}

TEST(TCPFrameTest, ResponseRoundTrips) {
  const Bytes frame = EncodeTCPResponse(false, "no route", 30);
  TCPResponse response;
  ASSERT_EQ(ParseTCPResponse(frame, response), Parse::kDone);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.message, "no route");
  EXPECT_EQ(response.consumed, frame.size());
  EXPECT_EQ(ParseTCPResponse(Bytes{0x07}, response), Parse::kBad);
}

TEST(UDPMessageTest, EncodesTheDocumentedLayout) {
  UDPMessage m;
  m.session = 0x01020304;
  m.packet = 0x0506;
  m.address = "1.2.3.4:53";
  m.payload = {0xaa, 0xbb};
  const Bytes wire = m.Encode();
  const Bytes expected{1, 2, 3, 4, 5, 6, 0, 1, 10, '1', '.', '2', '.', '3', '.', '4', ':', '5', '3', 0xaa, 0xbb};
  EXPECT_EQ(wire, expected);
  const auto back = DecodeUDPMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, m.session);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->payload, m.payload);
  EXPECT_FALSE(DecodeUDPMessage(std::span(wire).first(9)));
}

TEST(UDPMessageTest, FragmentsAndReassemblesInAnyOrder) {
  UDPMessage m;
  m.session = 7;
  m.packet = 42;
  m.address = "[::1]:5353";
  m.payload.resize(5000);
  for (std::size_t i = 0; i < m.payload.size(); ++i) m.payload[i] = static_cast<std::uint8_t>(i * 7);
  auto parts = Fragment(m, 1200);
  ASSERT_EQ(parts.size(), 5U);
  for (const auto& part : parts) EXPECT_LE(part.Encode().size(), 1200U);
  std::swap(parts[0], parts[3]);
  Defragger defragger;
  std::optional<UDPMessage> whole;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto decoded = DecodeUDPMessage(parts[i].Encode());
    ASSERT_TRUE(decoded);
    whole = defragger.Feed(std::move(*decoded));
    EXPECT_EQ(whole.has_value(), i + 1 == parts.size());
  }
  EXPECT_EQ(whole->payload, m.payload);
  EXPECT_EQ(whole->address, m.address);
}

TEST(UDPMessageTest, ANewerPacketDropsAnUnfinishedOne) {
  UDPMessage m;
  m.address = "h:1";
  m.payload.assign(300, 1);
  m.packet = 1;
  const auto first = Fragment(m, 120);
  m.packet = 2;
  m.payload.assign(300, 2);
  const auto second = Fragment(m, 120);
  Defragger defragger;
  EXPECT_FALSE(defragger.Feed(first[0]));
  std::optional<UDPMessage> whole;
  for (const auto& part : second) whole = defragger.Feed(part);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, Bytes(300, 2));
  EXPECT_FALSE(defragger.Feed(first[1]));
}

TEST(UDPMessageTest, TooSmallARoomGivesNothing) {
  UDPMessage m;
  m.address = "example.com:53";
  m.payload.assign(100, 0);
  EXPECT_TRUE(Fragment(m, 10).empty());
}

TEST(AuthAnswerTest, StatusAndUdpFromTheHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    int status;
    bool admitted;
    bool udp;
  };
  const std::vector<Case> cases = {
      {{{":status", "233"}, {"hysteria-udp", "true"}, {"hysteria-cc-rx", "auto"}}, 233, true, true},
      {{{":STATUS", "233"}, {"Hysteria-UDP", "TRUE"}}, 233, true, true},
      {{{":status", "233"}, {"hysteria-udp", "false"}}, 233, true, false},
      {{{":status", "233"}, {"hysteria-udp", "yes"}}, 233, true, false},
      {{{":status", "404"}, {"content-length", "0"}}, 404, false, false},
      {{}, 0, false, false},
      // Only three digits make a status; longer digit strings once overflowed the parse.
      {{{":status", "0233"}}, -1, false, false},
      {{{":status", "23"}}, -1, false, false},
      {{{":status", "2 3"}}, -1, false, false},
      {{{":status", "99999999999999999999"}}, -1, false, false},
      {{{":status", "233"}, {":status", "404"}}, 404, false, false},
  };
  for (const auto& c : cases) {
    AuthAnswer answer;
    for (const auto& [name, value] : c.headers) answer.Header(name, value);
    const std::string label = c.headers.empty() ? "none" : c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.admitted(), c.admitted) << label;
    EXPECT_EQ(answer.udp, c.udp) << label;
  }
}

TEST(SalamanderTest, RoundTripsAndDependsOnThePassword) {
  const Salamander a("secret");
  const Salamander b("other");
  const Bytes packet(1200, 0x5a);
  Bytes obfuscated, back;
  a.Obfuscate(packet, obfuscated);
  ASSERT_EQ(obfuscated.size(), packet.size() + 8);
  EXPECT_NE(Bytes(obfuscated.begin() + 8, obfuscated.end()), packet);
  ASSERT_TRUE(a.Deobfuscate(obfuscated, back));
  EXPECT_EQ(back, packet);
  ASSERT_TRUE(b.Deobfuscate(obfuscated, back));
  EXPECT_NE(back, packet);
  EXPECT_FALSE(a.Deobfuscate(Bytes(8, 0), back));
}

TEST(SalamanderTest, KeyIsBlake2b256OfPasswordThenSalt) {
  // With a zero packet the output after the salt is the key stream itself.
  const Salamander s("abc");
  Bytes out;
  s.Obfuscate(Bytes(64, 0), out);
  // BLAKE2b-256 over "abc" || salt, checked against an independent one-shot hash.
  Bytes input{'a', 'b', 'c'};
  input.insert(input.end(), out.begin(), out.begin() + 8);
  Bytes key(32);


  crypto_generichash(key.data(), key.size(), input.data(), input.size(), nullptr, 0);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[8 + i], key[i % 32]) << i;
}

}  // namespace
}  // namespace brae::core::hysteria2
