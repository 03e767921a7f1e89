#include "app/remote.h"

#include <gtest/gtest.h>

namespace brae::app {
namespace {

provisioning::Values builtIn() {
  provisioning::Values values;
  values.api = "https://api.example.test";
  values.invite = "https://api.example.test/i/";
  return values;
}

TEST(ControlPlane, Choice) {
  struct Case {
    const char* name;
    std::string flag;
    remoteConfig config;
    std::string origin;
    std::string invite;
  };
  const std::vector<Case> cases = {
      {"pinned flag ignores the config", " http://127.0.0.1:8080// ",
       {.api = "https://cfg.example.test", .invite = "https://cfg.example.test/i/"},
       "http://127.0.0.1:8080", "https://api.example.test/i/"},
      {"nothing saved", "", {}, "https://api.example.test", "https://api.example.test/i/"},
      {"config origin", "", {.api = "https://cfg.example.test/"}, "https://cfg.example.test",
       "https://api.example.test/i/"},
      {"config invite", "", {.api = "https://cfg.example.test", .invite = "https://x.test/i/"},
       "https://cfg.example.test", "https://x.test/i/"},
      {"plain http refused", "", {.api = "http://cfg.example.test"}, "https://api.example.test",
       "https://api.example.test/i/"},
  };
  for (const auto& c : cases) {
    const auto choice = controlPlane(c.flag, c.config, builtIn());
    EXPECT_EQ(choice.origin, c.origin) << c.name;
    EXPECT_EQ(choice.invite, c.invite) << c.name;
  }
}

TEST(ControlPlane, ValidAPI) {
  EXPECT_TRUE(validAPI(" https://a.example.test "));
  EXPECT_TRUE(validAPI("HTTPS://a.example.test/path"));
  EXPECT_FALSE(validAPI("https://"));
  EXPECT_FALSE(validAPI("http://a.example.test"));
  EXPECT_FALSE(validAPI(""));
}

TEST(ControlPlane, MirrorOverrideOnlyOnThisMachine) {
  EXPECT_EQ(mirrorOverride("http://127.0.0.1:8090/brae.bin"), "http://127.0.0.1:8090/brae.bin");
  EXPECT_EQ(mirrorOverride("http://localhost:8090/brae.bin"), "");
  EXPECT_EQ(mirrorOverride("https://127.0.0.1:8090/brae.bin"), "");
  EXPECT_EQ(mirrorOverride("http://127.0.0.1.example.test/"), "");
  EXPECT_EQ(mirrorOverride(""), "");
}

}  // namespace
}  // namespace brae::app

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "appconfig/signer_test.h"
#include "base/context.h"
#include "base/files.h"
#include "nodedial/test_socks.h"

namespace brae::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private data directory and loopback mirrors whose blobs the test publishes.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brae-remote-test-" + std::to_string(std::random_device{}()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The data directory follows the user's configuration directory.
#ifdef _WIN32
    _putenv_s("APPDATA", dir_.string().c_str());
#else
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
#endif
    blobKey_.fill(7);
    server_.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++asked_[req.path];
      if (const auto found = blobs_.find(req.path); found != blobs_.end()) {
        res.set_content(found->second, "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the loop would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(dir_);
  }

  std::string Mirror(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Publish(const std::string& path, appconfig::Doc doc) {
    signer_.Sign(doc);
    std::lock_guard lock(mu_);
    blobs_[path] = appconfig::Seal(doc, blobKey_).value();
  }
  int Asked(const std::string& path) {
    std::lock_guard lock(mu_);
    return asked_[path];
  }
  RemoteSettings Settings(std::vector<std::string> defaults, std::string override_url = "") const {
    return {.appconfig = {.keys = {.blobKey = blobKey_, .trustedKeys = {signer_.publicKey()}},
                          .defaultMirrors = std::move(defaults)},
            .mirrorOverride = std::move(override_url)};
  }
  std::string Path() const { return (dir_ / "brae" / "config.json").string(); }

  fs::path dir_;
  appconfig::Signer signer_;
  provisioning::Key blobKey_{};
  httplib::Server server_;
  std::mutex mu_;
  std::map<std::string, std::string> blobs_;  // guarded by mu_
  std::map<std::string, int> asked_;          // guarded by mu_
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(RemoteTest, SavedFileKeepsTheExtraDocumentProtected) {
  const remoteConfig config{.api = "https://a.test", .mirrors = {"https://m.test/brae.bin"},
                            .notice = "n", .extra = R"({"lines":[{"id":"r","password":"secret"}]})", .serial = 3};
  saveRemoteConfig(Path(), config);
  const auto text = base::ReadFile(Path()).value();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(loadRemoteConfig(Path()), config);
#ifndef _WIN32
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A file written with a plain `x` still reads.
  ASSERT_FALSE(base::WriteFileAtomic(Path(), R"({"api":"https://a.test","x":"{}","serial":2})"));
  EXPECT_EQ(loadRemoteConfig(Path()).extra, "{}");

  for (const char* unusable : {"not json", R"({"api":"https://a.test"})", R"({"serial":"2"})"}) {
    ASSERT_FALSE(base::WriteFileAtomic(Path(), unusable));
    EXPECT_EQ(loadRemoteConfig(Path()), remoteConfig{}) << unusable;
  }
}

TEST_F(RemoteTest, ReadMirrorsAdoptsNewerDocumentsOnly) {
  const auto ctx = base::Context::Background();
  Publish("/a.bin", {.api = "https://a.test", .invite = "https://a.test/i/",
                     .mirrors = {Mirror("/a.bin")}, .notice = "hello", .serial = 8});
  auto [fresh, err] = readMirrors(nullptr, Path(), Settings({Mirror("/a.bin")}), ctx);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fresh.api, "https://a.test");
  EXPECT_EQ(loadRemoteConfig(Path()), fresh);

  // Every mirror older than the saved serial: the saved file stays.
  Publish("/a.bin", {.api = "https://b.test", .invite = "", .mirrors = {}, .serial = 7});
  auto [kept, older] = readMirrors(nullptr, Path(), Settings({}), ctx);
  EXPECT_EQ(older.Text(), "appconfig: only an older config could be fetched");
  EXPECT_EQ(kept.api, "https://a.test");
  EXPECT_EQ(loadRemoteConfig(Path()).api, "https://a.test");

  // A document without mirrors keeps the saved list.
  Publish("/a.bin", {.api = "https://c.test", .invite = "", .mirrors = {}, .serial = 9});
  auto [newer, ok] = readMirrors(nullptr, Path(), Settings({}), ctx);
  ASSERT_FALSE(ok) << ok.Text();
  EXPECT_EQ(newer.mirrors, std::vector<std::string>{Mirror("/a.bin")});
}

TEST_F(RemoteTest, MirrorOverrideIsTheOnlyMirrorAsked) {
  Publish("/local.bin", {.api = "https://l.test", .invite = "", .mirrors = {Mirror("/elsewhere.bin")}, .serial = 1});
  saveRemoteConfig(Path(), {.api = "https://s.test", .mirrors = {Mirror("/saved.bin")}, .serial = 1});
  auto [config, err] = readMirrors(nullptr, Path(), Settings({Mirror("/default.bin")}, Mirror("/local.bin")),
                                   base::Context::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config.api, "https://l.test");
  EXPECT_EQ(config.mirrors, std::vector<std::string>{Mirror("/saved.bin")});  // not replaced
  EXPECT_EQ(Asked("/local.bin"), 1);
  EXPECT_EQ(Asked("/saved.bin") + Asked("/default.bin"), 0);
}

TEST_F(RemoteTest, ApplyRemoteFollowsTheOriginUnlessPinned) {
  auto client = std::make_shared<testing::FakeClient>();
  App app(client, provisioning::Values{});
  app.api = "https://old.test";
  const remoteConfig config{.api = " https://new.test/ ", .invite = "https://new.test/i/", .notice = "维护",
                            .noticeLevel = "warn", .serial = 4};

  app.apiPinned = true;
  applyRemote(app, config);
  EXPECT_EQ(app.api, "https://old.test");
  EXPECT_EQ(app.notice, "维护");  // the broadcast is taken even when pinned
  EXPECT_EQ(app.noticeLevel, "warn");

  app.apiPinned = false;
  applyRemote(app, config);
  EXPECT_EQ(app.api, "https://new.test");
  EXPECT_EQ(app.invite, "https://new.test/i/");
}

// A port on 127.0.0.1 that refuses connections: free a moment ago, and nobody listens.
int ClosedPort() { return nodedial::Listener::Listen(0).value().Port(); }

// A SOCKS port standing in for a line: whatever it is asked for, it answers with `blob`.
std::unique_ptr<nodedial::testing::SocksServer> LineServing(const std::string& blob) {
  return nodedial::testing::SocksServer::Must(
      {.http = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(blob.size()) + "\r\nConnection: close\r\n\r\n" + blob});
}

TEST_F(RemoteTest, ReadRemoteAsksTheControlPlaneClientWhenNoMirrorAnswers) {
  // The mirror refuses the direct path; only a line reaches it.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/brae.bin";
  appconfig::Doc doc{.api = "https://line.test", .invite = "", .mirrors = {}, .serial = 6};
  signer_.Sign(doc);
  const auto line = LineServing(appconfig::Seal(doc, blobKey_).value());
  ASSERT_TRUE(line);

  auto client = std::make_shared<testing::FakeClient>();
  App app(client, provisioning::Values{});
  app.remote = Settings({unreachable});

  // With a tunnel up the mirrors' own path is the only one tried.
  const auto failing_tunnel = nodedial::testing::SocksServer::Must({.code = 1});
  client->tunnel = failing_tunnel->Port();
  client->service = line->Port();
  EXPECT_FALSE(readRemote(app, base::Context::Background()).second);
  EXPECT_EQ(client->serviceOpens.load(), 0);
  EXPECT_TRUE(line->Requests().empty());

  // With no tunnel the control-plane client tries again, through a service line.
  client->tunnel = 0;
  const auto [config, fresh] = readRemote(app, base::Context::Background());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(config.api, "https://line.test");
  EXPECT_GE(client->serviceOpens.load(), 1);
  ASSERT_EQ(line->Requests().size(), 1u);
  EXPECT_NE(line->Requests()[0].http.find("GET /brae.bin HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(loadRemoteConfig(Path()).serial, 6);
}

TEST_F(RemoteTest, WatchRemoteWaitsThenAppliesEachFreshDocument) {
  auto client = std::make_shared<testing::FakeClient>();
  App app(client, provisioning::Values{});
  app.api = "https://old.test";
  app.remote = Settings({Mirror("/a.bin")});

  // Each wait is a round: the test publishes what the next read finds.
  std::vector<std::chrono::seconds> waits;
  std::vector<std::string> origins_seen;
  const auto wait = [&](std::chrono::seconds period) {
    waits.push_back(period);
    {
      std::lock_guard lock(app.mu);
      origins_seen.push_back(app.api);
    }
    switch (waits.size()) {
      case 1:
        Publish("/a.bin", {.api = "https://one.test", .invite = "", .mirrors = {}, .notice = "第一", .serial = 2});
        return false;
      case 2:
        return false;  // nothing newer: the record stays as it is
      case 3:
        Publish("/a.bin", {.api = "https://two.test", .invite = "", .mirrors = {}, .serial = 3});
        return false;
      default:
        return true;
    }
  };
  watchRemote(app, /*startup_failed=*/true, base::Context::Background(), wait);

  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 300s, 300s, 300s}));
  EXPECT_EQ(origins_seen, (std::vector<std::string>{"https://old.test", "https://one.test", "https://one.test",
                                                    "https://two.test"}));
  EXPECT_EQ(app.notice, "");  // the newest document carries no broadcast: it is withdrawn
  EXPECT_EQ(Asked("/a.bin"), 3);

  waits.clear();
  watchRemote(app, /*startup_failed=*/false, base::Context::Background(),
              [&](std::chrono::seconds period) { return waits.push_back(period), true; });
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{300s});
}

}  // namespace
}  // namespace brae::app
