#include "appconfig/choose.h"

#include <gtest/gtest.h>

namespace brae::appconfig {
namespace {

MirrorResult Served(std::int64_t serial, std::string api, std::string sig = "s",
                    std::vector<std::string> mirrors = {}) {
  return {Doc{.api = std::move(api), .mirrors = std::move(mirrors), .serial = serial, .sig = std::move(sig)}, {}};
}

MirrorResult Failed(std::string text) { return {{}, base::Error(std::move(text))}; }

TEST(Choose, VotingTable) {
  const std::string a = "https://a.test";
  const std::string b = "https://b.test";
  struct Case {
    const char* name;
    std::vector<MirrorResult> results;
    std::int64_t min_serial;
    std::string want_api;  // empty: an error is expected
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"no mirrors", {}, 0, "", "appconfig: no mirror reachable"},
      {"all failed: the last failure", {Failed("first"), Failed("last")}, 0, "", "last"},
      {"one answer is a majority of one", {Failed("x"), Served(3, a)}, 0, a, ""},
      {"older than saved", {Served(3, a), Served(2, a)}, 4, "", "appconfig: only an older config could be fetched"},
      {"equal to saved is accepted", {Served(4, a)}, 4, a, ""},
      {"newest serial decides, older ones superseded", {Served(5, b), Served(4, a), Served(4, a)}, 0, b, ""},
      {"two of three agree", {Served(5, a), Served(5, b), Served(5, a)}, 0, a, ""},
      {"split vote", {Served(5, a), Served(5, b), Failed("x")}, 0, "",
       "appconfig: mirrors disagree on api at serial 5 (best 1 of 2)"},
      {"two against two", {Served(7, a), Served(7, b), Served(7, b), Served(7, a)}, 0, "",
       "appconfig: mirrors disagree on api at serial 7 (best 2 of 4)"},
  };
  for (const auto& c : cases) {
    const auto chosen = Choose(c.results, c.min_serial);
    if (c.want_api.empty()) {
      ASSERT_FALSE(chosen.ok()) << c.name;
      EXPECT_EQ(chosen.error().Text(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(chosen.ok()) << c.name << ": " << chosen.error().Text();
      EXPECT_EQ(chosen->api, c.want_api) << c.name;
    }
  }
}

TEST(Choose, PickDocPrefersTheLargestIdenticalGroup) {
  const std::string a = "https://a.test";
  const auto one = Served(5, a, "s1").doc;
  const auto two = Served(5, a, "s2").doc;
  const auto more_mirrors = Served(5, a, "s3", {"https://m1.test/brae.bin", "https://m2.test/brae.bin"}).doc;
  EXPECT_EQ(pickDoc({one, two, two}).sig, "s2");
  EXPECT_EQ(pickDoc({one, more_mirrors}).sig, "s3");  // tie: more mirrors
  EXPECT_EQ(pickDoc({two, one}).sig, "s2");            // full tie: the first seen
}

}  // namespace
}  // namespace brae::appconfig
