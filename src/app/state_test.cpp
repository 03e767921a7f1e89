#include "app/state.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class StateTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeClient> client = std::make_shared<testing::FakeClient>();
  App app{client, provisioning::Values{}};
  Clock::time_point clock = Clock::time_point{} + 1000h;

  void SetUp() override {
    app.now = [this] { return clock; };
  }
};

TEST_F(StateTest, HasTheEighteenMembers) {
  const json document = stateDocument(app);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  const std::vector<std::string> want = {
      "account", "can_log_out", "email",  "invite_base", "kill_switch", "line",         "lines",
      "message", "notice",      "notice_level", "notice_url", "order", "platform",
      "proxy_port", "seconds",  "signed_in", "status",    "traffic"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(document["platform"], platform::Name());
  EXPECT_TRUE(document["order"].is_null());
  EXPECT_EQ(document["status"]["headline"], "未连接");
  EXPECT_EQ(document["status"]["latency_ms"], 0);
  EXPECT_EQ(document["traffic"]["conns"], 0);
}

TEST_F(StateTest, ConnectingOverridesTheEngine) {
  client->status = R"({"state":"connected","node":"jp-01"})";
  app.connecting = true;
  const json status = stateDocument(app)["status"];
  EXPECT_EQ(status["state"], "connecting");
  EXPECT_EQ(status["headline"], "正在连接…");
}

TEST_F(StateTest, SecondsAreWholeAndOnlyWhileConnected) {
  client->status = R"({"state":"connected","node":"jp-01"})";
  app.since = clock;
  clock += 61900ms;
  EXPECT_EQ(stateDocument(app)["seconds"], 61);

  client->status = R"({"state":"switching","node":"jp-01"})";
  EXPECT_EQ(stateDocument(app)["seconds"], 0);

  client->status = R"({"state":"connected","node":"jp-01"})";
  app.since = {};
  EXPECT_EQ(stateDocument(app)["seconds"], 0);
}

TEST_F(StateTest, ChosenLineMustBeInTheFleet) {
  app.line = "sg-01";
  client->fleet = {{.id = "jp-01"}};
  EXPECT_EQ(stateDocument(app)["line"], "");
  client->fleet.push_back({.id = "sg-01"});
  EXPECT_EQ(stateDocument(app)["line"], "sg-01");
}

TEST_F(StateTest, StatusIsExtended) {
  client->status =
      R"J({"state":"connected","node":"tcn-01","reason":"engine: all candidates failed (3 tried)",)J"
      R"J("tcp_connect_ms":10.9,"tls_handshake_ms":20,"first_byte_ms":"x","socks_port":19100})J";
  client->lineList = R"([{"id":"tcn-01","region":"TH"},{"id":"jp-01","name":"东京"}])";
  const json document = stateDocument(app);
  const json& status = document["status"];
  EXPECT_EQ(status["place"], "泰国");
  EXPECT_EQ(status["headline"], "已连接 · 泰国");
  EXPECT_EQ(status["reason"], "这条线路现在连不上，换一条试试");
  EXPECT_EQ(status["latency_ms"], 30);
  EXPECT_EQ(status["socks_port"], 19100);
  EXPECT_EQ(document["lines"],
            json::parse(R"([{"id":"tcn-01","title":"泰国 · 中转"},{"id":"jp-01","title":"东京"}])"));
}

TEST_F(StateTest, UnreadableClientTextsNeverFail) {
  client->status = "not json";
  client->traffic = "[1,2]";
  client->account = "{";
  client->lineList = "{}";
  const json document = stateDocument(app);
  EXPECT_EQ(document["status"]["reason"], "");
  EXPECT_EQ(document["status"]["headline"], "未连接");
  EXPECT_TRUE(document["traffic"].is_null());
  EXPECT_EQ(document["account"], json::object());
  EXPECT_EQ(document["lines"], json::array());
}

TEST_F(StateTest, AccountMergesTheServerAnswer) {
  client->account = R"({"signed_in":true,"blocked":false,"used_bytes":5})";
  app.serverAccount = R"({"blocked":true,"plan":"pro","unknown":1})";
  app.token = "t";
  app.kind = "login";
  app.accountAt = clock;  // fresh: no refresh is started
  const json document = stateDocument(app);
  EXPECT_EQ(document["account"],
            json::parse(R"({"signed_in":true,"blocked":true,"used_bytes":5,"plan":"pro"})"));
  EXPECT_TRUE(document["signed_in"]);
  EXPECT_TRUE(document["can_log_out"]);
}

}  // namespace
}  // namespace brae::app
