#include "app/tunnel.h"

#include <gtest/gtest.h>
#include <httplib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <condition_variable>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <variant>

#include "app/app.h"
#include "app/bypass.h"
#include "app/fake_client_test.h"
#include "app/fake_proxy_test.h"
#include "app/server.h"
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
      // A build without a node protocol: the specific reason wins over the summary around it.
      {"all candidates failed: hk-01: outbound type \"hysteria2\" is not available in this build",
       "这个安装包缺少 QUIC 支持，请到官网重新下载"},
      {"race: all candidates failed (2 tried): quic is not included in this build",
       "这个安装包缺少 QUIC 支持，请到官网重新下载"},
      {"all candidates failed: jp-01: dial: timeout; hk-01: outbound type \"hysteria2\" is not "
       "available in this build",
       "这个安装包缺少 QUIC 支持，请到官网重新下载"},
      {"tunfwd: the tunnel adapter is not available in this build",
       "tunfwd: the tunnel adapter is not available in this build"},
      {"client: not initialised", "client: not initialised"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(friendly(text), want) << text;
}

// Holds a thread inside a call until the test lets it go.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool waitArrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// The client as the tunnel start uses it, with every call written down.
class TunnelClient : public testing::FakeClient {
 public:
  std::pair<int, base::Error> ListenEntry() override {
    record("listen");
    return FakeClient::ListenEntry();
  }
  void SetProtectInterface(const std::string& name) override { record("protect " + name); }
  std::pair<std::string, base::Error> ConnectLine(const std::string& line) override {
    record("connect " + line);
    if (connectGate) connectGate->pass();
    return FakeClient::ConnectLine(line);
  }
  int SystemProxyPort() const override { return 41000; }
  void DetachTun() override { record("detach"); }
  std::string Disconnect() override {
    record("disconnect");
    if (disconnectGate) disconnectGate->pass();
    return status;
  }

  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  std::shared_ptr<Gate> connectGate;
  std::shared_ptr<Gate> disconnectGate;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeForwarder : public Forwarder {
 public:
  explicit FakeForwarder(std::shared_ptr<int> closes) : closes_(std::move(closes)) {}
  base::Error Close() override {
    ++*closes_;
    return {};
  }

 private:
  std::shared_ptr<int> closes_;
};

using Values = std::map<std::string, std::variant<std::uint32_t, std::string>>;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backup = std::filesystem::temp_directory_path() / ("brae-tunnel-" + std::to_string(std::random_device()()));
    app.routes.openTun = [this](int port, const std::vector<std::string>& bypass)
        -> base::Result<std::unique_ptr<Forwarder>> {
      tunPort = port;
      tunBypass = bypass;
      if (tunError) return tunError;
      return std::unique_ptr<Forwarder>(std::make_unique<FakeForwarder>(tunCloses));
    };
    app.routes.defaultInterface = [this] { return defaultInterface; };
    app.routes.systemProxy = std::make_shared<SystemProxy>(testing::fakeProxyBackend(store, backup / "proxy-before.json"));
    app.now = [] { return Clock::time_point{} + 1000h; };
    std::lock_guard lock(store->mu);
    store->values = user;
  }
  void TearDown() override { std::filesystem::remove_all(backup); }

  Values proxyValues() {
    std::lock_guard lock(store->mu);
    return store->values;
  }
  bool proxyOn() {
    std::lock_guard lock(app.mu);
    return app.proxyOn;
  }
  bool resume() {
    std::lock_guard lock(app.mu);
    return app.resume;
  }

  const Values user = {{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}};
  std::shared_ptr<TunnelClient> client = std::make_shared<TunnelClient>();
  App app{client, provisioning::Values{}};
  std::shared_ptr<testing::ProxyStore> store = std::make_shared<testing::ProxyStore>();
  std::filesystem::path backup;
  base::Error tunError = base::Error("tunfwd: the tunnel adapter is not available in this build");
  std::shared_ptr<int> tunCloses = std::make_shared<int>(0);
  int tunPort = 0;
  std::vector<std::string> tunBypass;
  std::string defaultInterface = "eth0";
};

TEST_F(StartTest, AccountRefusalsComeFirst) {
  client->account = R"({"blocked":true})";
  const auto no_token = startTunnel(app);
  EXPECT_EQ(no_token.code, "need_login");  // the token test wins
  EXPECT_EQ(no_token.message, "请先登录");

  app.token = "t";
  const auto blocked = startTunnel(app);
  EXPECT_EQ(blocked.code, "need_pay");
  EXPECT_EQ(blocked.message, "请先开通");

  client->account = "not json";
  app.serverAccount = R"({"blocked":true})";
  EXPECT_EQ(startTunnel(app).code, "need_pay");  // the server's answer alone is enough
  EXPECT_TRUE(client->takeCalls().empty());      // no network for refusals
  EXPECT_FALSE(app.connecting);
}

TEST_F(StartTest, BusyWhileAnotherStartRuns) {
  app.token = "t";
  app.connecting = true;  // a start is running
  const auto busy = startTunnel(app);
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "正在连接，请稍候");
  EXPECT_TRUE(app.connecting);
  EXPECT_TRUE(client->takeCalls().empty());
}

TEST_F(StartTest, QuitWhileAStartRacesDoesNotWaitForIt) {
  app.token = "t";
  client->connectGate = std::make_shared<Gate>();
  StartResult started;
  app.startTask([this, &started](const base::Context&) { started = startTunnel(app); });
  ASSERT_TRUE(client->connectGate->waitArrived());
  // The dial would go on until its timeout: the quit gives up waiting for it.
  EXPECT_FALSE(app.shutdown(50ms));
  EXPECT_EQ(proxyValues(), user);
  client->connectGate->open();
  EXPECT_TRUE(app.shutdown());  // now it is joined
  // The stop won: the start that came back late did not point the system at the entry.
  EXPECT_EQ(started.code, "error");
  EXPECT_EQ(proxyValues(), user);
  EXPECT_FALSE(proxyOn());
}

TEST_F(StartTest, ConcurrentStartIsBusyAndTheFirstSucceeds) {
  app.token = "t";
  client->connectGate = std::make_shared<Gate>();
  StartResult first;
  std::jthread starter([&] { first = startTunnel(app); });
  ASSERT_TRUE(client->connectGate->waitArrived());
  EXPECT_EQ(startTunnel(app).code, "busy");
  client->connectGate->open();
  starter.join();
  EXPECT_EQ(first.code, "");
  EXPECT_TRUE(proxyOn());
}

TEST_F(StartTest, FailuresAreFriendlyAndTouchNoRoute) {
  app.token = "t";
  client->entryError = base::Error("entry: listen tcp 127.0.0.1:0: bind: address already in use");
  const auto entry = startTunnel(app);
  EXPECT_EQ(entry.code, "error");
  EXPECT_EQ(entry.message, "本地端口被占用，请重试");
  EXPECT_FALSE(app.connecting);

  client->entryError = {};
  client->connectError = base::Error("engine: no nodes registered");
  const auto failed = startTunnel(app);
  EXPECT_EQ(failed.code, "error");
  EXPECT_EQ(failed.message, "没有可用线路");
  EXPECT_FALSE(app.connecting);
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(tunPort, 0);  // the TUN was never tried
  EXPECT_EQ(store->writes, 0);
  EXPECT_FALSE(resume());
}

TEST_F(StartTest, StepsInOrder) {
  app.token = "t";
  app.line = "jp";
  ASSERT_EQ(startTunnel(app).code, "");
  EXPECT_EQ(client->takeCalls(), (std::vector<std::string>{"listen", "protect eth0", "connect jp"}));
  EXPECT_EQ(tunPort, 41000);
  EXPECT_EQ(tunBypass, bypassList(app));

  defaultInterface = "";  // no default route: nothing to protect
  ASSERT_EQ(startTunnel(app).code, "");
  EXPECT_EQ(client->takeCalls(), (std::vector<std::string>{"listen", "connect jp"}));
}

// The answer says where the start's time went and what the line reported of its connection.
TEST_F(StartTest, SuccessCarriesItsTimings) {
  app.token = "t";
  struct Case {
    std::string status;
    bool spare;
    std::int64_t first_answer;
  };
  const std::vector<Case> cases{
      {R"({"state":"connected","tcp_connect_ms":3,"tls_handshake_ms":4,"first_byte_ms":9})", false, 9},
      {R"({"state":"connected","tcp_connect_ms":3,"tls_handshake_ms":4,"first_byte_ms":9,"spare":true})", true, 9},
      {R"({"state":"connected"})", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    client->status = c.status;
    const auto started = startTunnel(app);
    ASSERT_EQ(started.code, "") << c.status;
    const StartTimings& t = started.timings;
    EXPECT_EQ(t.spare, c.spare) << c.status;
    EXPECT_EQ(t.firstAnswerMs, c.first_answer) << c.status;
    EXPECT_GE(t.total, t.prepare + t.entry + t.line + t.route + t.session) << c.status;
    const auto answer = timingsJSON(t);
    for (const char* key : {"total_ms", "prepare_ms", "entry_ms", "line_ms", "route_ms", "session_ms", "spare",
                            "build_ms", "listen_ms", "first_answer_ms"}) {
      EXPECT_TRUE(answer.contains(key)) << key;
    }
    EXPECT_EQ(answer["spare"], c.spare);
  }
}

TEST(StartTimingsTest, MillisecondsToAHundredthAndOneLine) {
  using std::chrono::microseconds;
  StartTimings t;
  t.total = microseconds(12'345);
  t.line = microseconds(10'004);
  t.buildMs = 1;
  t.listenMs = 2;
  t.firstAnswerMs = 3;
  const auto answer = timingsJSON(t);
  EXPECT_DOUBLE_EQ(answer["total_ms"].get<double>(), 12.35);
  EXPECT_DOUBLE_EQ(answer["line_ms"].get<double>(), 10.0);
  EXPECT_EQ(timingsText(t),
            "12.3 ms (prepare 0.0, entry 0.0, line 10.0 [dial: build 1, listen 2, first answer 3], route 0.0, "
            "session 0.0)");
  t.spare = true;
  EXPECT_EQ(timingsText(t), "12.3 ms (prepare 0.0, entry 0.0, line 10.0 [spare], route 0.0, session 0.0)");
}

TEST_F(StartTest, WorkingTunLeavesTheSystemProxyAlone) {
  app.token = "t";
  tunError = {};
  app.proxy = 7;
  app.note = "old";
  const auto started = startTunnel(app);
  EXPECT_EQ(started.code, "");
  EXPECT_EQ(started.message, "");
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(app.proxy, 0);
  EXPECT_EQ(app.note, "");
  EXPECT_EQ(app.since, app.now());
  EXPECT_TRUE(resume());
  EXPECT_FALSE(app.connecting);
  client->takeCalls();

  stopTunnel(app);
  EXPECT_EQ(*tunCloses, 1);
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(client->takeCalls(), (std::vector<std::string>{"detach", "disconnect"}));
  EXPECT_EQ(app.since, Clock::time_point{});
  EXPECT_TRUE(resume());  // a plain stop keeps it
}

TEST_F(StartTest, FailingTunFallsBackToTheSystemProxy) {
  app.token = "t";
  // The policy pack's ranges, as the client holds them, follow the built-in ones.
  client->bypass = R"(["203.0.113.0/24","10.0.0.0/8"])";
  ASSERT_EQ(startTunnel(app).code, "");
  EXPECT_TRUE(proxyOn());
  EXPECT_EQ(store->text("ProxyServer"), "socks=127.0.0.1:41000");
  EXPECT_EQ(store->text("ProxyOverride"),
            "127.0.0.1;localhost;*.local;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;100.64.0.0/10;169.254.0.0/16;"
            "203.0.113.0/24;<local>");
  EXPECT_EQ(tunBypass, app.routes.systemProxy->currentBypass()) << "the tunnel was offered the same list";
  EXPECT_EQ(app.routes.systemProxy->currentBypass(), bypassList(app));

  dropTunnel(app);
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(proxyValues(), user);  // restored exactly
  EXPECT_FALSE(resume());
  EXPECT_FALSE(std::filesystem::exists(backup / "proxy-before.json"));
}

#ifdef _WIN32
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The real forwarder where no Wintun adapter can be made: the start carries on with the
// system proxy, and the stop gives the user's setting back.
TEST_F(StartTest, UnderWineTheRealAdapterFailsAndTheSystemProxyCarries) {
  if (!underWine()) GTEST_SKIP() << "outside wine this would create a real adapter and take the routes";
  base::Error tun_error;
  app.routes.openTun = [&](int port, const std::vector<std::string>& bypass) {
    auto opened = openTunForwarder(port, bypass);
    if (!opened.ok()) tun_error = opened.error();
    return opened;
  };
  app.token = "t";
  ASSERT_EQ(startTunnel(app).code, "");
  EXPECT_NE(tun_error.Text().find("tunfwd: "), std::string::npos) << tun_error.Text();
  EXPECT_TRUE(proxyOn());
  EXPECT_EQ(store->text("ProxyServer"), "socks=127.0.0.1:41000");
  EXPECT_EQ(store->dword("ProxyEnable"), 1u);

  dropTunnel(app);
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(proxyValues(), user);
}
#endif

TEST_F(StartTest, BothRoutesFailing) {
  app.token = "t";
  tunError = base::Error("tunfwd: wintun: open adapter: timeout");
  store->openFails = true;
  const auto failed = startTunnel(app);
  EXPECT_EQ(failed.code, "error");
  EXPECT_EQ(failed.message, "连接超时，换一条线路试试");  // the TUN's error, in friendly words
  EXPECT_EQ(client->takeCalls().back(), "disconnect");
  EXPECT_FALSE(proxyOn());
  EXPECT_FALSE(resume());
  EXPECT_EQ(app.since, Clock::time_point{});
}

TEST_F(StartTest, StartWhileUpKeepsOneRoute) {
  app.token = "t";
  ASSERT_EQ(startTunnel(app).code, "");  // system proxy
  ASSERT_EQ(startTunnel(app).code, "");  // again: the user's values stay saved
  tunError = {};
  ASSERT_EQ(startTunnel(app).code, "");  // now the TUN: the proxy goes back
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(proxyValues(), user);
  ASSERT_EQ(startTunnel(app).code, "");  // a second TUN replaces the first
  EXPECT_EQ(*tunCloses, 1);
  stopTunnel(app);
  EXPECT_EQ(*tunCloses, 2);
  EXPECT_EQ(proxyValues(), user);
}

TEST_F(StartTest, StopDuringStartWins) {
  app.token = "t";
  client->connectGate = std::make_shared<Gate>();
  StartResult result;
  std::jthread starter([&] { result = startTunnel(app); });
  ASSERT_TRUE(client->connectGate->waitArrived());

  dropTunnel(app);  // does not wait for the line to connect
  client->connectGate->open();
  starter.join();

  EXPECT_EQ(result.code, "error");
  EXPECT_EQ(result.message, "连接已取消");
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(tunPort, 0);
  EXPECT_FALSE(resume());
  EXPECT_EQ(app.since, Clock::time_point{});
  // The stop disconnected, and the start took down what connected after that.
  EXPECT_EQ(client->takeCalls(),
            (std::vector<std::string>{"listen", "protect eth0", "connect ", "detach", "disconnect", "disconnect"}));

  // The next start is not affected by the old stop.
  client->connectGate.reset();
  EXPECT_EQ(startTunnel(app).code, "");
  EXPECT_TRUE(proxyOn());
  stopTunnel(app);
  EXPECT_EQ(proxyValues(), user);
}

TEST_F(StartTest, StartWaitsForARunningStop) {
  app.token = "t";
  ASSERT_EQ(startTunnel(app).code, "");
  client->takeCalls();
  client->disconnectGate = std::make_shared<Gate>();
  std::jthread stopper([&] { stopTunnel(app); });
  ASSERT_TRUE(client->disconnectGate->waitArrived());
  EXPECT_EQ(proxyValues(), user);  // routes go first

  StartResult result;
  std::jthread starter([&] { result = startTunnel(app); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->takeCalls(), (std::vector<std::string>{"detach", "disconnect"}));  // no "listen" yet
  client->disconnectGate->open();
  stopper.join();
  starter.join();
  EXPECT_EQ(result.code, "");
  EXPECT_TRUE(proxyOn());
}

TEST_F(StartTest, EngineState) {
  client->status = R"({"state":"connected"})";
  EXPECT_EQ(engineState(app), "connected");
  client->status = R"({"node":"jp"})";
  EXPECT_EQ(engineState(app), "");
  client->status = "garbage";
  EXPECT_EQ(engineState(app), "");
}

TEST_F(StartTest, ResumeAtLoginRetriesEveryFiveSeconds) {
  struct Case {
    const char* name;
    bool resume;
    std::string state;
    std::string token;
    std::string account;
    int want_pauses;
    bool want_up;
  };
  const std::vector<Case> cases = {
      {"not connected at the last quit", false, "idle", "t", R"({"blocked":false})", 0, false},
      {"already connected", true, "connected", "t", R"({"blocked":false})", 0, false},
      {"no session ever arrives", true, "idle", "", R"({"blocked":false})", 35, false},
      {"blocked account ends at once", true, "idle", "t", R"({"blocked":true})", 0, false},
      {"connects at the first attempt", true, "idle", "t", R"({"blocked":false})", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopTunnel(app);
    {
      std::lock_guard lock(app.mu);
      app.resume = c.resume;
      app.token = c.token;
    }
    client->status = R"({"state":")" + c.state + R"("})";
    client->account = c.account;
    std::vector<std::chrono::steady_clock::duration> pauses;
    resumeAtLogin(app, [&](std::chrono::steady_clock::duration pause) {
      pauses.push_back(pause);
      return true;
    });
    EXPECT_EQ(pauses.size(), static_cast<std::size_t>(c.want_pauses));
    for (const auto pause : pauses) EXPECT_EQ(pause, 5s);
    EXPECT_EQ(proxyOn(), c.want_up);
  }
}

TEST_F(StartTest, ResumeStopsWhenTheUserDisconnects) {
  {
    std::lock_guard lock(app.mu);
    app.resume = true;
  }
  int pauses = 0;
  resumeAtLogin(app, [&](std::chrono::steady_clock::duration) {
    if (++pauses == 3) dropTunnel(app);  // the user disconnects meanwhile
    return true;
  });
  EXPECT_EQ(pauses, 3);
}

TEST_F(StartTest, ResumeSucceedsOnceASessionArrives) {
  {
    std::lock_guard lock(app.mu);
    app.resume = true;
  }
  int pauses = 0;
  resumeAtLogin(app, [&](std::chrono::steady_clock::duration) {
    if (++pauses == 2) {
      std::lock_guard lock(app.mu);
      app.token = "guest";  // a guest session came in
    }
    return true;
  });
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(proxyOn());
  stopTunnel(app);
}

// The whole road through the control server: connect points the system proxy at the entry,
// disconnect gives the user's setting back exactly.
TEST(ControlServerTunnel, ConnectAndDisconnectRestoreTheProxy) {
  const auto client = std::make_shared<TunnelClient>();
  const auto app = std::make_shared<App>(client, provisioning::Values{});
  const auto dir = std::filesystem::temp_directory_path() / ("brae-server-" + std::to_string(std::random_device()()));
  const auto store = std::make_shared<testing::ProxyStore>();
  const Values user = {{"ProxyEnable", 0u}, {"ProxyServer", std::string("http=corp:3128")}};
  store->values = user;
  app->routes.openTun = [](int, const std::vector<std::string>&) -> base::Result<std::unique_ptr<Forwarder>> {
    return base::Error("tunfwd: the tunnel adapter is not available in this build");
  };
  app->routes.defaultInterface = [] { return std::string(); };
  app->routes.systemProxy = std::make_shared<SystemProxy>(testing::fakeProxyBackend(store, dir / "proxy-before.json"));
  app->token = "seeded";

  ControlServer server(app);
  const auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().Text();
  server.Serve();
  httplib::Client http("127.0.0.1", *port);
  http.set_connection_timeout(10);
  http.set_read_timeout(30);

  const auto connected = http.Post("/api/connect", "{}", "application/json");
  ASSERT_TRUE(connected) << httplib::to_string(connected.error());
  EXPECT_EQ(connected->status, 200) << connected->body;
  EXPECT_EQ(store->text("ProxyServer"), "socks=127.0.0.1:41000");
  EXPECT_EQ(store->dword("ProxyEnable"), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "proxy-before.json"));

  const auto disconnected = http.Post("/api/disconnect", "{}", "application/json");
  ASSERT_TRUE(disconnected) << httplib::to_string(disconnected.error());
  EXPECT_EQ(disconnected->status, 200);
  {
    std::lock_guard lock(store->mu);
    EXPECT_EQ(store->values, user);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "proxy-before.json"));

  app->token.clear();
  const auto refused = http.Post("/api/connect", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"code\":\"need_login\",\"message\":\"请先登录\"}\n");
  EXPECT_TRUE(server.Shutdown(5s));
  std::filesystem::remove_all(dir);
}

const PauseFunc kNoPause = [](std::chrono::steady_clock::duration) { return true; };

TEST(RetryConnect, StopsAndGoesOnByCode) {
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
    EXPECT_EQ(retryConnect(start, [] { return true; }, 0s, 4, kNoPause), c.want);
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
  EXPECT_FALSE(retryConnect(start, [&] { return keep; }, 0s, 36, kNoPause));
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
  const PauseFunc wait = [&ctx](std::chrono::steady_clock::duration pause) { return !ctx.WaitFor(pause); };
  EXPECT_FALSE(retryConnect(start, [] { return true; }, 1h, 36, wait));
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace brae::app
