#include "app/lines.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "base/json.h"

namespace brae::app {
namespace {

TEST(Lines, Titles) {
  struct Case {
    const char* id;
    const char* name;
    const char* region;
    const char* want;
  };
  const Case cases[] = {
      {"jp-01", "大阪", "US", "大阪"},     {"tcn-01", "", "TH", "泰国 · 中转"},
      {"sg-01", "", " sg ", "新加坡"},     {"xx-01", "", "JPN", "xx-01"},
      {"JP-09", "", "", "日本"},           {"de-01", "", "", "de-01"},
      {"th-02", "", "", "泰国"},           {"tcn-02", "", "", "泰国"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineTitle(c.id, c.name, c.region), c.want) << c.id;
}

TEST(Lines, RegionNames) {
  EXPECT_EQ(regionName(" jp "), "日本");
  EXPECT_EQ(regionName("uk"), "英国");
  EXPECT_EQ(regionName("JPN"), "");
  EXPECT_EQ(regionName("ZZ"), "");
  EXPECT_EQ(regionName(""), "");
}

TEST(Lines, PlaceOfTheNodeInUse) {
  auto client = std::make_shared<testing::FakeClient>();
  client->lineList = R"([{"id":"tcn-01","region":"TH"},{"id":"jp-01","name":"东京"},{"id":"sg-01"}])";
  App app(client, provisioning::Values{});
  EXPECT_EQ(place(app, "tcn-01"), "泰国");  // region, not the fixed title
  EXPECT_EQ(place(app, "jp-01"), "东京");
  EXPECT_EQ(place(app, "sg-01"), "sg-01");
  EXPECT_EQ(place(app, "us-02"), "美国");  // not in the list
  EXPECT_EQ(place(app, ""), "");

  client->lineList = R"([{"id":"jp-01","name":"东京"},{"id":7}])";
  EXPECT_TRUE(lines(app).empty());  // one bad member spoils the text
  EXPECT_EQ(place(app, "jp-01"), "日本");
}

TEST(Lines, ChooseLine) {
  auto client = std::make_shared<testing::FakeClient>();
  client->fleet = {{.id = "jp-01"}};
  App app(client, provisioning::Values{});

  EXPECT_EQ(chooseLine(app, "sg-01").Text(), "没有这条线路");
  EXPECT_EQ(app.line, "");

  EXPECT_FALSE(chooseLine(app, "jp-01"));  // not connected: only stored
  EXPECT_EQ(app.line, "jp-01");
  EXPECT_EQ(client->connects, 0);

  client->status = R"({"state":"connected","node":"jp-01"})";
  EXPECT_FALSE(chooseLine(app, ""));  // automatic, at once
  EXPECT_EQ(client->connects, 1);
  EXPECT_EQ(client->lastLine, "");

  client->connectError = base::Error("engine: dial: i/o timeout");
  EXPECT_EQ(chooseLine(app, "jp-01").Text(), "连接超时，换一条线路试试");
  EXPECT_EQ(app.line, "jp-01");  // the choice stays
}

}  // namespace
}  // namespace brae::app

namespace brae::app {
namespace {

TEST(Lines, SeedLinesOfTheRealClient) {
  const auto values = provisioning::Load();
  ASSERT_TRUE(values.ok()) << values.error().Text();
  client::Options options;
  const std::string work = ::testing::TempDir() + "lines-test-core";
  options.dialer.workDir = work;
  auto client = client::Client::New(*values, client::UnavailableCore(), options);
  const auto seed_credentials = client::SeedCredentials(*values);
  ASSERT_TRUE(seed_credentials.ok());
  ASSERT_FALSE(client->SetCredentials(*seed_credentials));
  ASSERT_FALSE(client->SeedNodes(seedNodesJSON(*values)));
  App app(client, *values);
  const nlohmann::json want = nlohmann::json::parse(
      R"([{"id":"jp-01","title":"日本"},{"id":"us-01","title":"美国"},)"
      R"({"id":"th-01","title":"泰国"},{"id":"tcn-01","title":"泰国 · 中转"}])");
  EXPECT_EQ(lineList(app), want);
  EXPECT_EQ(place(app, "tcn-01"), "泰国");

  // Without a proxy core a connect fails plainly and the client stays usable.
  auto [status, err] = client->ConnectLine("");
  EXPECT_NE(err.Text().find("client: no proxy core in this build"), std::string::npos) << err.Text();
  EXPECT_EQ(base::StringMember(*base::DecodeJSON(client->Status()), "state"), "failed");
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
}

}  // namespace
}  // namespace brae::app
