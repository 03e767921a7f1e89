#include "app/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "base/context.h"

namespace brae::app {
namespace {

using namespace std::chrono_literals;

TEST(Tunnel, FriendlyTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"engine: no nodes registered", "没有可用线路"},
      {"race: all candidates failed (3 tried): dial: timeout", "这条线路现在连不上，换一条试试"},
      {"listen tcp 127.0.0.1:0: bind: address already in use", "本地端口被占用，请重试"},
      {"nodedial: jp-01 probe: read: i/o TIMEOUT", "连接超时，换一条线路试试"},
      {"dial tcp: connection timed out", "连接超时，换一条线路试试"},
      {"nodedial: hysteria2: quic is not included in this build", "这个安装包缺少 QUIC 支持，请到官网重新下载"},
      {"client: not initialised", "client: not initialised"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(friendly(text), want) << text;
}

class StartTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeClient> client = std::make_shared<testing::FakeClient>();
  App app{client, provisioning::Values{}};
};

TEST_F(StartTest, AccountRefusalsComeFirst) {
  client->account = R"({"blocked":true})";
  EXPECT_EQ(startTunnel(app).code, "need_login");  // the token test wins

  app.token = "t";
  const auto blocked = startTunnel(app);
  EXPECT_EQ(blocked.code, "need_pay");
  EXPECT_EQ(blocked.message, "请先开通");

  client->account = R"({"blocked":false})";
  app.serverAccount = R"({"blocked":true})";
  EXPECT_EQ(startTunnel(app).code, "need_pay");  // the server's answer alone is enough
  EXPECT_EQ(client->connects, 0);
  EXPECT_FALSE(app.connecting);
}

TEST_F(StartTest, SecondStartIsBusyAndLeavesTheFirstAlone) {
  app.token = "t";
  app.connecting = true;  // a start is running
  const auto busy = startTunnel(app);
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "正在连接，请稍候");
  EXPECT_TRUE(app.connecting);
}

TEST_F(StartTest, FailuresAreFriendlyAndClearConnecting) {
  app.token = "t";
  client->entryError = base::Error("entry: listen tcp 127.0.0.1:0: bind: address already in use");
  EXPECT_EQ(startTunnel(app).message, "本地端口被占用，请重试");
  EXPECT_FALSE(app.connecting);

  client->entryError = {};
  client->connectError = base::Error("engine: no nodes registered");
  const auto failed = startTunnel(app);
  EXPECT_EQ(failed.code, "error");
  EXPECT_EQ(failed.message, "没有可用线路");
  EXPECT_FALSE(app.connecting);
  EXPECT_FALSE(app.proxyOn);
}

TEST(RetryConnect, StopsAndGoesOnByCode) {
  const auto background = base::Context::Background();
  struct Case {
    std::vector<std::string> codes;  // answers of successive starts
    bool want;
    int want_starts;
  };
  const std::vector<Case> cases = {
      {{"need_login", "error", ""}, true, 3},
      {{"need_pay"}, false, 1},
      {{"busy"}, false, 1},
      {{"error", "error", "error", "error"}, false, 4},
  };
  for (const auto& c : cases) {
    int starts = 0;
    const auto start = [&] { return StartResult{c.codes[static_cast<std::size_t>(starts++)], ""}; };
    EXPECT_EQ(retryConnect(start, [] { return true; }, 0s, 4, background), c.want);
    EXPECT_EQ(starts, c.want_starts);
  }
}

TEST(RetryConnect, KeepGoingTestEndsTheRetries) {
  int starts = 0;
  bool keep = true;
  const auto start = [&] {
    ++starts;
    keep = false;  // e.g. the user disconnected meanwhile
    return StartResult{"need_login", ""};
  };
  EXPECT_FALSE(retryConnect(start, [&] { return keep; }, 0s, 36, base::Context::Background()));
  EXPECT_EQ(starts, 1);
}

TEST(RetryConnect, CancellationEndsThePause) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int starts = 0;
  std::jthread canceller([&cancel] { cancel(); });
  const auto start = [&] {
    ++starts;
    return StartResult{"error", ""};
  };
  EXPECT_FALSE(retryConnect(start, [] { return true; }, 1h, 36, ctx));
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace brae::app
