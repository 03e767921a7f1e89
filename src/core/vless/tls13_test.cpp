/*
 * Checks the TLS 1.3 helpers against fixed vectors and against themselves. The key schedule and
 * both hello parsers are fed one known handshake's messages and compared with expected bytes. The
 * browser-shaped ClientHello builder is parsed back to see that its inputs survive.
 * RecordProtector is exercised for three suite ids: sealing and opening across key updates,
 * sealing from pieces into a preallocated record, and opening in place. Those round trips use
 * random content and secrets, so they test that both sides agree rather than fixed outputs.
 */
#include "core/vless/tls13.h"

#include <gtest/gtest.h>

#include <string>

namespace brae::core::vless::tls {
namespace {

// Keeps only hex digits and pairs them in order, so spaces and newlines in the vectors are
// ignored. An odd trailing digit is dropped: "0a 1" gives the single byte 0x0a.
Bytes Hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// RFC 8448, section 3 (a simple 1-RTT handshake).
const Bytes kClientHello = Hex(R"(
01 00 00 c0 03 03 cb 34 ec b1 e7 81 63 ba 1c 38 c6 da cb 19 6a 6d ff a2 1a 8d 99 12 ec 18 a2 ef 62 83
02 4d ec e7 00 00 06 13 01 13 03 13 02 01 00 00 91 00 00 00 0b 00 09 00 00 06 73 65 72 76 65 72 ff 01
00 01 00 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04 00 23 00 00 00 33 00
26 00 24 00 1d 00 20 99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69
1e 52 9a af 2c 00 2b 00 03 02 03 04 00 0d 00 20 00 1e 04 03 05 03 06 03 02 03 08 04 08 05 08 06 04 01
05 01 06 01 02 01 04 02 05 02 06 02 02 02 00 2d 00 02 01 01 00 1c 00 02 40 01)");
const Bytes kServerHello = Hex(R"(
02 00 00 56 03 03 a6 af 06 a4 12 18 60 dc 5e 6e 60 24 9c d3 4c 95 93 0c 8a c5 cb 14 34 da c1 55 77 2e
d3 e2 69 28 00 13 01 00 00 2e 00 33 00 24 00 1d 00 20 c9 82 88 76 11 20 95 fe 66 76 2b db f7 c6 72 e1
56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f 00 2b 00 02 03 04)");
const Bytes kShared =
    Hex("8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d");

TEST(KeySchedule, MatchesRfc8448) {
  // The transcript is the two handshake messages back to back, with no record headers, which is
  // what Schedule::Start hashes.
  Bytes transcript = kClientHello;
  transcript.insert(transcript.end(), kServerHello.begin(), kServerHello.end());
  // Start takes the suite's hash, the shared secret and the transcript, and fills every
  // handshake-stage secret checked below.
  const Schedule s = Schedule::Start(HashAlg::kSha256, kShared, transcript);
  EXPECT_EQ(s.handshake_secret, Hex("1d c8 26 e9 36 06 aa 6f dc 0a ad c1 2f 74 1b 01 04 6a a6 b9 9f 69 1e "
                                    "d2 21 a9 f0 ca 04 3f be ac"));
  EXPECT_EQ(s.client_handshake, Hex("b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e "
                                    "96 00 74 6a 0e 27 a5 5a 21"));
  EXPECT_EQ(s.server_handshake, Hex("b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 "
                                    "5d 42 be fd 59 d3 91 ad 38"));
  EXPECT_EQ(s.master_secret, Hex("18 df 06 84 3d 13 a0 8b f2 a4 49 84 4c 5f 8a 47 80 01 bc 4d 4c 62 79 84 "
                                 "d5 a4 1d a8 d0 40 29 19"));
  // The server handshake key and iv.
  EXPECT_EQ(ExpandLabel(HashAlg::kSha256, s.server_handshake, "key", {}, 16),
            Hex("3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc"));
  // Key and iv come from ExpandLabel with an empty context. The lengths 16 and 12 are passed here
  // by the test, not looked up from a suite.
  EXPECT_EQ(ExpandLabel(HashAlg::kSha256, s.server_handshake, "iv", {}, 12),
            Hex("5d 31 3e b2 67 12 76 ee 13 00 0b 30"));
}

TEST(ClientHello, ParsesRfc8448Hello) {
  auto info = ParseClientHello(kClientHello);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->server_name, "server");
  EXPECT_TRUE(info->offers_tls13);
  EXPECT_EQ(info->x25519_share.size(), 32U);
  // Suites come back in the order the hello lists them, not sorted.
  EXPECT_EQ(info->cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1303, 0x1302}));
}

TEST(ServerHello, ParsesRfc8448Hello) {
  auto info = ParseServerHello(kServerHello);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->cipher_suite, 0x1301);
  EXPECT_EQ(info->key_share.size(), 32U);
}

TEST(ClientHello, ChromeShapeRoundTrips) {
  // Random inputs make the check independent of any fixed value: they must come back exactly as
  // given.
  const Bytes random = RandomBytes(32);
  const Bytes share = RandomBytes(32);
  const Bytes hello = ChromeClientHello("www.example.com", random, share);
  auto info = ParseClientHello(hello);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->server_name, "www.example.com");
  EXPECT_EQ(info->random, random);
  EXPECT_EQ(info->x25519_share, share);
  // The builder leaves the session id as 32 zero bytes; ClientHandshake overwrites them at
  // kSessionIdOffset after building.
  EXPECT_EQ(info->session_id, Bytes(32, 0));
  EXPECT_TRUE(info->offers_tls13);
  // Only a lower bound on the size is checked, not an exact length.
  EXPECT_GE(hello.size(), 512U);
  // An IP literal gets no server name, as browsers do.
  auto by_ip = ParseClientHello(ChromeClientHello("127.0.0.1", random, share));
  ASSERT_TRUE(by_ip.ok());
  EXPECT_EQ(by_ip->server_name, "");
}

TEST(RecordProtector, SealsAndOpensEachSuiteAcrossKeyUpdates) {
  for (const std::uint16_t id : {0x1301, 0x1302, 0x1303}) {
    // The dereference assumes SuiteById knows each of the three ids.
    const CipherSuite suite = *SuiteById(id);
    const Bytes secret = RandomBytes(HashSize(suite.hash));
    // Sender and receiver start from the same secret, so their keys and record counts stay in step
    // as long as each seal is matched by one open.
    RecordProtector sender(suite, secret);
    RecordProtector receiver(suite, secret);
    for (int round = 0; round < 3; ++round) {
      const Bytes content = RandomBytes(100 + static_cast<std::size_t>(round));
      Bytes record;
      sender.Seal(kApplicationData, content, record);
      // The first five bytes are the record header and the rest is the protected body, the split
      // Open expects.
      auto opened = receiver.Open(ByteView(record).first(5), ByteView(record).subspan(5));
      ASSERT_TRUE(opened.ok()) << id;
      EXPECT_EQ(opened->first, kApplicationData);
      EXPECT_EQ(opened->second, content);
      // Both sides update after every record, so each round runs under a new key on both sides.
      sender.Update();
      receiver.Update();
    }
    Bytes record;
    sender.Seal(kApplicationData, Bytes{1, 2, 3}, record);
    // Counts and keys still match here, so flipping one bit of the last byte is the only reason
    // Open can fail.
    record.back() ^= 1;
    EXPECT_FALSE(receiver.Open(ByteView(record).first(5), ByteView(record).subspan(5)).ok());
  }
}

// A record sealed from pieces straight into its place on the wire is the record sealed from
// one copy of the content; opening it in place gives the content back at the body's start.
TEST(RecordProtector, SealsFromPiecesAndOpensInPlace) {
  // One full-size record's worth of content, so each split fills a record of at most
  // kMaxPlaintext.
  const Bytes content = RandomBytes(kMaxPlaintext);
  struct Split {
    const char* name;
    std::vector<std::size_t> sizes;  // piece sizes, summing to the content's
  };
  // The splits cover a single piece, uneven sizes (1+15+17+4000 = 4033, plus the remainder),
  // zero-length pieces mixed in, and no pieces at all.
  const std::vector<Split> splits = {
      {"one piece", {kMaxPlaintext}},
      {"odd sizes", {1, 15, 17, 4000, kMaxPlaintext - 4033}},
      {"empty pieces between", {0, 100, 0, kMaxPlaintext - 100, 0}},
      {"nothing", {}},
  };
  for (const std::uint16_t id : {0x1301, 0x1302, 0x1303}) {
    const CipherSuite suite = *SuiteById(id);
    const Bytes secret = RandomBytes(HashSize(suite.hash));
    // The whole and pieced protectors seal the same number of records in the same order, so each
    // pair shares a record number and must agree byte for byte.
    RecordProtector whole(suite, secret);
    RecordProtector pieced(suite, secret);
    RecordProtector receiver(suite, secret);
    for (const Split& split : splits) {
      std::vector<ByteView> pieces;
      std::size_t at = 0;
      for (const std::size_t size : split.sizes) {
        pieces.push_back(ByteView(content).subspan(at, size));
        at += size;
      }
      Bytes expected;
      whole.Seal(kApplicationData, ByteView(content).first(at), expected);
      // The pieced Seal writes into a record already sized at + kRecordOverhead. For "nothing", at
      // is 0 and the record holds only the header and overhead.
      Bytes record(at + kRecordOverhead);
      pieced.Seal(kApplicationData, pieces, record);
      EXPECT_EQ(record, expected) << id << " " << split.name;

      const std::span<std::uint8_t> body = std::span(record).subspan(kRecordHeader);
      const Bytes header(record.begin(), record.begin() + kRecordHeader);
      // Passing body as the output decrypts over the ciphertext; the content is then the first
      // opened->size bytes of body.
      auto opened = receiver.Open(header, body, body);
      ASSERT_TRUE(opened.ok()) << id << " " << split.name;
      EXPECT_EQ(opened->type, kApplicationData);
      EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(opened->size)),
                Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(at)))
          << id << " " << split.name;
    }
    // A bad tag is refused in place too.
    Bytes record;
    // By now the whole protector has sealed four records and the receiver has opened four, so only
    // the flipped bit can make this Open fail.
    whole.Seal(kHandshake, Bytes{1, 2, 3}, record);
    record.back() ^= 1;
    const std::span<std::uint8_t> body = std::span(record).subspan(kRecordHeader);
    const Bytes header(record.begin(), record.begin() + kRecordHeader);
    EXPECT_FALSE(receiver.Open(header, body, body).ok()) << id;
  }
}

}  // namespace
}  // namespace brae::core::vless::tls
