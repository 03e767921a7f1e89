#include "core/vless/protocol.h"

#include <gtest/gtest.h>

#include "core/vless/reality.h"

namespace brae::core::vless {
namespace {

const Uuid kUser = *ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

TEST(Uuid, ParsesWithAndWithoutDashes) {
  EXPECT_EQ(kUser[0], 0xb8);
  EXPECT_EQ(kUser[15], 0x11);
  EXPECT_EQ(*ParseUuid("b831381d63244d53ad4f8cda48b30811"), kUser);
  for (const char* bad : {"", "b831381d-6324-4d53-ad4f-8cda48b3081", "zz31381d-6324-4d53-ad4f-8cda48b30811",
                          "b831381d-6324-4d53-ad4f-8cda48b3081100"}) {
    EXPECT_FALSE(ParseUuid(bad).ok()) << bad;
  }
}

TEST(Request, EncodesHeaderAddonsAndAddress) {
  const Bytes req = EncodeRequest(kUser, kFlowVision, kCommandTcp, {"example.com", 443});
  ASSERT_GT(req.size(), 40U);
  EXPECT_EQ(req[0], 0);
  EXPECT_EQ(req[17], 2 + 16);  // the addons: field 1, length, "xtls-rprx-vision"
  auto flow = ParseAddonsFlow(ByteView(req).subspan(18, req[17]));
  ASSERT_TRUE(flow.ok());
  EXPECT_EQ(*flow, "xtls-rprx-vision");
  const std::size_t at = 18 + req[17];
  EXPECT_EQ(req[at], 1);  // TCP
  EXPECT_EQ((req[at + 1] << 8) | req[at + 2], 443);
  EXPECT_EQ(req[at + 3], 2);
  EXPECT_EQ(req[at + 4], 11);

  const Bytes v4 = EncodeRequest(kUser, "", kCommandUdp, {"10.1.2.3", 53});
  EXPECT_EQ(v4, (Bytes{0, 0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda,
                       0x48, 0xb3, 0x08, 0x11, 0, 2, 0, 53, 1, 10, 1, 2, 3}));
  const Bytes v6 = EncodeRequest(kUser, "", kCommandTcp, {"::1", 80});
  EXPECT_EQ(v6[21], 3);
  EXPECT_EQ(v6.size(), 22U + 16U);
}

TEST(Addons, RejectsTruncatedFields) {
  EXPECT_FALSE(ParseAddonsFlow(Bytes{0x0a, 5, 'a'}).ok());
  EXPECT_EQ(*ParseAddonsFlow(Bytes{}), "");
  // An unknown varint field before the flow is skipped.
  EXPECT_EQ(*ParseAddonsFlow(Bytes{0x10, 0x96, 0x01, 0x0a, 1, 'x'}), "x");
}

// Feeds `stream` to the reader in pieces of `step` bytes.
Bytes UnwrapInPieces(VisionReader& reader, const Bytes& stream, std::size_t step, bool* switched) {
  Bytes out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const ByteView piece = ByteView(stream).subspan(at, std::min(step, stream.size() - at));
    if (reader.Unwrap(piece, out)) *switched = true;
  }
  return out;
}

TEST(Vision, PlainTrafficIsPaddedThenPassesThrough) {
  for (const std::size_t step : {1UL, 7UL, 100000UL}) {
    VisionTraffic sender_traffic;
    VisionTraffic receiver_traffic;
    VisionWriter writer(kUser, sender_traffic);
    VisionReader reader(kUser, receiver_traffic);
    Bytes wire;
    Bytes sent;
    for (int i = 0; i < 12; ++i) {
      const Bytes chunk = RandomBytes(static_cast<std::size_t>(i * 1000 + 1));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      const auto out = writer.Wrap(chunk);
      EXPECT_FALSE(out.switch_to_raw);
      wire.insert(wire.end(), out.frames.begin(), out.frames.end());
    }
    EXPECT_FALSE(writer.padding());
    EXPECT_EQ(0, std::memcmp(wire.data(), kUser.data(), kUser.size()));
    bool switched = false;
    EXPECT_EQ(UnwrapInPieces(reader, wire, step, &switched), sent) << step;
    EXPECT_FALSE(switched);
    EXPECT_FALSE(reader.padding());
  }
}

TEST(Vision, InnerTls13SwitchesToDirectCopy) {
  // A ServerHello choosing TLS_AES_128_GCM_SHA256 with supported_versions = TLS 1.3.
  Bytes server_hello = {0x16, 0x03, 0x03, 0x00, 0x5a, 0x02, 0x00, 0x00, 0x56, 0x03, 0x03};
  server_hello.resize(43, 0x11);
  server_hello.push_back(32);
  server_hello.resize(44 + 32, 0x22);
  const Bytes tail = {0x13, 0x01, 0x00, 0x00, 0x2e, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  server_hello.insert(server_hello.end(), tail.begin(), tail.end());
  server_hello.resize(95, 0);
  const Bytes app_data = {0x17, 0x03, 0x03, 0x00, 0x03, 1, 2, 3};

  VisionTraffic traffic;
  VisionWriter writer(kUser, traffic);
  const auto hello_out = writer.Wrap(server_hello);
  EXPECT_FALSE(hello_out.switch_to_raw);
  EXPECT_TRUE(traffic.enable_direct);
  const auto data_out = writer.Wrap(app_data);
  EXPECT_TRUE(data_out.switch_to_raw);
  EXPECT_FALSE(writer.padding());

  VisionTraffic peer;
  VisionReader reader(kUser, peer);
  Bytes wire = hello_out.frames;
  wire.insert(wire.end(), data_out.frames.begin(), data_out.frames.end());
  const Bytes raw_after = {9, 9, 9};
  wire.insert(wire.end(), raw_after.begin(), raw_after.end());
  Bytes out;
  EXPECT_TRUE(reader.Unwrap(wire, out));
  Bytes expected = server_hello;
  expected.insert(expected.end(), app_data.begin(), app_data.end());
  expected.insert(expected.end(), raw_after.begin(), raw_after.end());
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(peer.enable_direct);
}

TEST(Reality, KeysAndShortIdsParse) {
  const auto pair = X25519Generate();
  const std::string text = reality::EncodeKey(pair.public_key);
  EXPECT_EQ(text.size(), 43U);
  EXPECT_EQ(*reality::DecodeKey(text), pair.public_key);
  EXPECT_FALSE(reality::DecodeKey("abc").ok());
  EXPECT_FALSE(reality::DecodeKey(text + "!").ok());
  EXPECT_EQ((*reality::ParseShortId("0123abcd"))[3], 0xcd);
  EXPECT_EQ((*reality::ParseShortId(""))[0], 0);
  for (const char* bad : {"abc", "0123456789abcdef00", "zz"}) {
    EXPECT_FALSE(reality::ParseShortId(bad).ok()) << bad;
  }
}

TEST(Reality, SessionIdOpensOnlyWithTheServerKey) {
  const auto server = X25519Generate();
  const auto client = X25519Generate();
  Bytes hello = tls::ChromeClientHello("www.example.com", RandomBytes(32), client.public_key);
  const auto short_id = *reality::ParseShortId("a1b2");
  auto sealed = reality::Seal(hello, client.private_key, server.public_key, short_id, 1700000000);
  ASSERT_TRUE(sealed.ok());
  std::copy(sealed->session_id.begin(), sealed->session_id.end(),
            hello.begin() + tls::kSessionIdOffset);
  const auto info = *tls::ParseClientHello(hello);
  auto opened = reality::Open(hello, info, server.private_key);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->short_id, short_id);
  EXPECT_EQ(opened->unix_time, 1700000000U);
  EXPECT_EQ(opened->auth_key, sealed->auth_key);
  EXPECT_FALSE(reality::Open(hello, info, X25519Generate().private_key).ok());
  Bytes tampered = hello;
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_FALSE(reality::Open(tampered, *tls::ParseClientHello(tampered), server.private_key).ok());

  reality::TemporaryCertificate cert;
  EXPECT_TRUE(reality::VerifyChain({cert.For(sealed->auth_key)}, sealed->auth_key).ok());
  EXPECT_FALSE(reality::VerifyChain({cert.For(RandomBytes(32))}, sealed->auth_key).ok());
  EXPECT_FALSE(reality::VerifyChain({cert.self_signed()}, sealed->auth_key).ok());
}

}  // namespace
}  // namespace brae::core::vless
