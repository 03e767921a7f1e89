#include "policy/policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "base/json.h"

namespace brae::policy {
namespace {

struct KeyPair {
  std::string seed;
  std::string public_key;
};

KeyPair newKey() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  KeyPair pair{std::string(32, '\0'), std::string(32, '\0')};
  std::size_t size = 32;
  EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.seed.data()), &size);
  size = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.public_key.data()), &size);
  return pair;
}

Pack samplePack() {
  Pack pack;
  pack.version = 3;
  pack.issued_at = *Time::Parse("2026-12-01T08:00:00+08:00");
  pack.expires_at = *Time::Parse("2026-12-31T00:00:00.5Z");
  pack.nodes = std::vector<Node>{
      {.id = "us-01", .entry = "us.example:443", .protocols = std::vector<std::string>{"reality"}, .weight = 0.5},
      {.id = "jp-01", .entry = "jp.example:8443", .protocols = std::vector<std::string>{"hy2", "reality"}, .weight = 2,
       .region = "jp", .scenario_bias = {{"S2", 1.5}, {"S1", 1e-7}}},
  };
  pack.rules.prefer = "hy2";
  pack.rules.bypass = {"10.0.0.0/8"};
  pack.telemetry = {"basic", 15};
  pack.ab.cohort = "a<b>&c";
  return pack;
}

TEST(PolicyTime, ReadsAndWritesRfc3339) {
  struct Case {
    std::string in;
    std::string out;  // empty: the input must be refused
  };
  const Case cases[] = {
      {"2024-05-01T13:45:07Z", "2024-05-01T13:45:07Z"},
      {"2024-05-01T13:45:07.120000000+08:00", "2024-05-01T13:45:07.12+08:00"},
      {"2024-05-01T13:45:07+00:00", "2024-05-01T13:45:07Z"},
      {"1969-12-31T23:59:59.000000001-05:30", "1969-12-31T23:59:59.000000001-05:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-01 13:45:07Z", ""},
      {"2024-05-01T13:45:07", ""},
      {"2024-05-01T13:45:07.Z", ""},
      {"2024-05-01T24:00:00Z", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = Time::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(parsed.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.in << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->String(), c.out);
  }
  EXPECT_EQ(Time{}.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Parse("1970-01-01T08:00:00+08:00")->unix_seconds, 0);
}

TEST(PolicyPack, CanonicalBodyIsSortedCompactAndEscaped) {
  const auto body = canonicalBody(samplePack());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"version":3,"issued_at":"2026-12-01T08:00:00+08:00","expires_at":"2026-12-31T00:00:00.5Z",)"
            R"("nodes":[{"id":"jp-01","entry":"jp.example:8443","proto":["hy2","reality"],"w":2,"region":"jp",)"
            R"("bias":{"S1":1e-7,"S2":1.5}},{"id":"us-01","entry":"us.example:443","proto":["reality"],"w":0.5}],)"
            R"("rules":{"direct_cn":false,"block_p2p":false,"dns":"","prefer":"hy2","bypass":["10.0.0.0/8"]},)"
            R"("telemetry":{"level":"basic","interval_s":15},"ab":{"cohort":"a\u003cb\u003e\u0026c","features":null}})");

  Pack empty;
  EXPECT_EQ(*canonicalBody(empty),
            R"({"version":0,"issued_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z","nodes":null,)"
            R"("rules":{"direct_cn":false,"block_p2p":false,"dns":""},"telemetry":{"level":"","interval_s":0},)"
            R"("ab":{"cohort":"","features":null}})");
}

TEST(PolicyPack, VerifiesWhateverTheOrderAndSpacingOnTheWire) {
  const KeyPair key = newKey();
  Pack pack = samplePack();
  pack.signature = *Sign(pack, key.seed);

  // The same values, members reordered, nodes unsorted, names in other letter cases, indented.
  nlohmann::json wire = nlohmann::json::parse(*canonicalBody(pack));
  wire["signature"] = pack.signature;
  std::swap(wire["nodes"][0], wire["nodes"][1]);
  wire["RULES"] = wire["rules"];
  wire.erase("rules");
  wire["unknown"] = "ignored";
  const auto unpacked = Unmarshal(wire.dump(2), key.public_key);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Text();
  EXPECT_EQ(unpacked->nodes->front().id, "us-01");  // wire order is kept; only the signed form sorts
  EXPECT_EQ(unpacked->rules.prefer, "hy2");
  EXPECT_EQ(unpacked->expires_at.String(), "2026-12-31T00:00:00.5Z");

  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"weight changed", [](auto& w) { w["nodes"][0]["w"] = 0.75; }, "policy: signature invalid"},
      {"list emptied instead of missing", [](auto& w) { w["ab"]["features"] = nlohmann::json::array(); },
       "policy: signature invalid"},
      {"offset rewritten", [](auto& w) { w["issued_at"] = "2026-12-01T00:00:00Z"; }, "policy: signature invalid"},
      {"no signature", [](auto& w) { w.erase("signature"); }, "policy: signature invalid"},
      {"signature not base64", [](auto& w) { w["signature"] = "%%%"; }, "policy: signature invalid: bad base64"},
      {"version not an integer", [](auto& w) { w["version"] = 3.5; }, ""},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = wire;
    c.change(changed);
    const auto result = Unmarshal(changed.dump(), key.public_key);
    ASSERT_FALSE(result.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
      EXPECT_TRUE(base::Is(result.error(), ErrSignatureInvalid)) << c.name;
    }
  }
  EXPECT_FALSE(Unmarshal(wire.dump(), newKey().public_key).ok());
}

TEST(PolicyPack, SizeLimitIsTwoKilobytes) {
  const KeyPair key = newKey();
  Pack pack;
  pack.signature = *Sign(pack, key.seed);
  nlohmann::json wire = nlohmann::json::parse(*canonicalBody(pack));
  wire["signature"] = pack.signature;
  std::string text = wire.dump();
  text.insert(text.size() - 1, std::string(2048 - text.size(), ' '));
  ASSERT_EQ(text.size(), 2048u);
  EXPECT_TRUE(Unmarshal(text, key.public_key).ok());
  text.insert(text.size() - 1, " ");
  const auto too_big = Unmarshal(text, key.public_key);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Text(), "policy: pack is 2049 bytes, exceeds 2048");
}

TEST(PolicyBypass, Normalises) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string error;
  };
  const Case cases[] = {
      {{}, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}, ""},
      {{"10.1.2.3/8", "10.0.0.0/8"}, {"10.0.0.0/8"}, ""},
      {{"192.168.1.77/24", "2001:db8::1/32"}, {"192.168.1.0/24", "2001:db8::/32"}, ""},
      {{"1.0.0.0/7"}, {}, "policy: schema invalid: bypass 0.0.0.0/7 is too broad"},
      {{"10.0.0.0/8", "10.0.0.0"}, {}, "policy: schema invalid: bad bypass \"10.0.0.0\""},
      {{"10.0.0.0/33"}, {}, "policy: schema invalid: bad bypass \"10.0.0.0/33\""},
      {std::vector<std::string>(25, "10.0.0.0/8"), {}, "policy: schema invalid: bypass list longer than 24"},
  };
  for (const Case& c : cases) {
    const auto result = NormalizeBypass(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Text(), c.error);
      EXPECT_TRUE(base::Is(result.error(), ErrSchemaInvalid));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, c.out);
  }
}

}  // namespace
}  // namespace brae::policy
