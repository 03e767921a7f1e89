#include "appconfig/doc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "appconfig/signer_test.h"
#include "base/text.h"

namespace brae::appconfig {
namespace {

Doc SampleDoc() {
  return {.api = "https://api.example.test",
          .invite = "https://api.example.test/i/",
          .mirrors = {"https://m1.example.test/brae.bin", "https://m2.example.test/brae.bin"},
          .notice = "维护通知\nline two",
          .noticeURL = "",
          .noticeLevel = "info",
          .extra = R"({"revoked":["jp-01"]})",
          .serial = 42};
}

provisioning::Key KeyOf(char fill) {
  provisioning::Key key{};
  key.fill(static_cast<std::uint8_t>(fill));
  return key;
}

TEST(SignedBytes, CanonicalText) {
  const std::string want =
      "brae-config/1\n"
      "24:https://api.example.test\n"
      "27:https://api.example.test/i/\n"
      "2\n"
      "32:https://m1.example.test/brae.bin\n"
      "32:https://m2.example.test/brae.bin\n"
      "21:维护通知\nline two\n"
      "0:\n"
      "4:info\n"
      "21:{\"revoked\":[\"jp-01\"]}\n"
      "42\n";
  EXPECT_EQ(signedBytes(SampleDoc()), want);
}

TEST(Blob, SealAndOpen) {
  const auto key = KeyOf('k');
  const auto blob = Seal(SampleDoc(), key);
  ASSERT_TRUE(blob.ok());
  const auto opened = Open(*blob, key);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, SampleDoc());
}

TEST(Blob, DamagedBlobs) {
  const auto key = KeyOf('k');
  const std::string blob = Seal(SampleDoc(), key).value();
  struct Case {
    const char* name;
    std::function<std::string(std::string)> spoil;
    bool not_blob;  // else a decryption failure
  };
  const std::vector<Case> cases = {
      {"32 bytes", [](std::string b) { return b.substr(0, 32); }, true},
      {"empty", [](std::string) { return std::string(); }, true},
      {"version 2", [](std::string b) { b.at(4) = 2; return b; }, true},
      {"magic altered", [](std::string b) { b.at(0) = 'X'; return b; }, true},
      {"tag altered", [](std::string b) { b.at(b.size() - 1) ^= 1; return b; }, false},
      {"ciphertext altered", [](std::string b) { b.at(20) ^= 1; return b; }, false},
      {"nonce altered", [](std::string b) { b.at(6) ^= 1; return b; }, false},
  };
  for (const auto& c : cases) {
    const auto opened = Open(c.spoil(blob), key);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(base::Is(opened.error(), ErrNotBlob), c.not_blob) << c.name;
    if (!c.not_blob) {
      EXPECT_EQ(opened.error().Text(), "cipher: message authentication failed") << c.name;
    }
  }
  EXPECT_EQ(Open(blob, KeyOf('w')).error().Text(), "cipher: message authentication failed");
  EXPECT_EQ(Open(std::string(40, 'x'), key).error().Text(), "appconfig: not a brae blob");
}

// Anyone holding a client has the blob key, so a blob's content is outside input until its
// signature is checked; opening happens first, on the mirror-fetch thread.
TEST(Blob, HostileContentIsRefusedCleanly) {
  const auto key = KeyOf('k');
  const std::string deep = R"({"serial":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}";
  const std::string blob = SealText(deep, key).value();
  EXPECT_GT(blob.size(), 1'000'000u);
  base::Error err;
  std::thread([&] { err = Open(blob, key).error(); }).join();  // a thread's stack, as in the program
  EXPECT_EQ(err.Text(), "json: nested deeper than 32 levels");

  const auto wrong_type = Open(SealText(R"({"serial":{"a":[1,2,3]}})", key).value(), key);
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().Text(), "json: cannot decode object into member \"serial\" of type integer");
}

TEST(Signature, SignedTable) {
  const Signer signer;
  const Signer other;
  const std::vector<provisioning::Key> keys = {other.publicKey(), signer.publicKey()};
  Doc signed_doc = SampleDoc();
  signer.Sign(signed_doc);

  struct Case {
    const char* name;
    std::function<void(Doc&)> change;
    bool want;
  };
  const std::vector<Case> cases = {
      {"as signed", [](Doc&) {}, true},
      {"upper-case signature", [](Doc& d) { d.sig = base::ToUpper(d.sig); }, true},
      {"api changed", [](Doc& d) { d.api += "/"; }, false},
      {"mirrors reordered", [](Doc& d) { std::swap(d.mirrors[0], d.mirrors[1]); }, false},
      {"extra changed", [](Doc& d) { d.extra = R"({"revoked":[]})"; }, false},
      {"notice url set", [](Doc& d) { d.noticeURL = "x"; }, false},
      {"63-byte signature", [](Doc& d) { d.sig.resize(126); }, false},
      {"not hexadecimal", [](Doc& d) { d.sig[0] = 'z'; }, false},
      {"no signature", [](Doc& d) { d.sig.clear(); }, false},
  };
  for (const auto& c : cases) {
    Doc doc = signed_doc;
    c.change(doc);
    EXPECT_EQ(doc.Signed(keys), c.want) << c.name;
  }
  EXPECT_FALSE(signed_doc.Signed({other.publicKey()}));

  Doc unsigned_serial = SampleDoc();
  unsigned_serial.serial = 0;
  signer.Sign(unsigned_serial);  // the signature verifies, but serial 0 is never trusted
  EXPECT_FALSE(unsigned_serial.Signed(keys));
}

TEST(Signature, Trusted) {
  const Signer signer;
  Doc doc = SampleDoc();
  doc.api = " http://api.example.test ";
  signer.Sign(doc);
  EXPECT_EQ(trusted(doc, {signer.publicKey()}).error().Text(),
            "appconfig: api must be an absolute https url, got \" http://api.example.test \"");
  EXPECT_EQ(trusted(doc, {}).error().Text(), "appconfig: config is not signed by a trusted key");

  doc.api = " https://api.example.test/path ";  // valid, though not callable as an origin
  signer.Sign(doc);
  EXPECT_TRUE(trusted(doc, {signer.publicKey()}).ok());
  EXPECT_FALSE(ValidAPI(doc.api));
}

TEST(Origins, ValidAPI) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.test", true}, {" https://api.example.test/ ", true},
      {"HTTPS://api.example.test", true}, {"https://api.example.test:8443", true},
      {"http://api.example.test", false}, {"https://", false},
      {"https://u@api.example.test", false}, {"https://api.example.test/v1", false},
      {"https://api.example.test/?a=1", false}, {"https://api.example.test/#x", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ValidAPI(text), want) << text;
}

TEST(Origins, CleanAPIs) {
  std::vector<std::string> texts = {" https://a.test/ ", "https://a.test", "http://b.test", ""};
  for (int i = 0; i < 10; ++i) texts.push_back("https://o" + std::to_string(i) + ".test");
  const auto kept = cleanAPIs(texts);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[0], "https://a.test");
  EXPECT_EQ(kept[1], "https://o0.test");
  EXPECT_EQ(kept[7], "https://o6.test");
}

TEST(Extra, MalformedReadsAsEmpty) {
  EXPECT_TRUE(LinesIn("not json").empty());
  EXPECT_TRUE(RevokedIn("").empty());
  EXPECT_TRUE(RevokedIn(R"({"revoked":"jp-01"})").empty());
  EXPECT_EQ(RevokedIn(R"({"Revoked":["jp-01"]})"), std::vector<std::string>{"jp-01"});
  EXPECT_EQ(APIsIn(R"({"apis":["https://x.test/","http://y.test"]})"), std::vector<std::string>{"https://x.test"});

  const auto lines = LinesIn(
      R"({"lines":[{"id":"r-1","entry":"203.0.113.9:443","protocols":["reality"],"public_key":"pk","short_id":"ab"}]})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].publicKey, "pk");
  EXPECT_EQ(EncodeLines(lines),
            R"([{"id":"r-1","entry":"203.0.113.9:443","protocols":["reality"],"public_key":"pk","short_id":"ab"}])");
}

TEST(Document, EncodingOmitsEmptyMembers) {
  Doc doc{.api = "https://a.test", .invite = "", .mirrors = {}};
  EXPECT_EQ(EncodeDoc(doc), R"({"api":"https://a.test","invite":"","mirrors":[]})");
  doc.serial = 3;
  doc.notice = "<b>";
  EXPECT_EQ(EncodeDoc(doc), R"({"api":"https://a.test","invite":"","mirrors":[],"notice":"\u003cb\u003e","serial":3})");
  const auto decoded = DecodeDoc(R"({"API":"https://a.test","serial":3,"notice":"<b>","unknown":1})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->api, "https://a.test");
  EXPECT_FALSE(DecodeDoc(R"({"serial":"3"})").ok());
}

}  // namespace
}  // namespace brae::appconfig
