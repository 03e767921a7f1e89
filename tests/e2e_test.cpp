// The whole program against the sandbox service: a guest session, a connect through a real
// Hysteria2 node on loopback, a page fetched through the program's entry port, a line switch,
// and a disconnect that gives the user's proxy settings back.
//
// The program's system proxy on Linux is GNOME's; the test keeps it in a keyfile of its own.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "program_control.h"
#include "httpc/httpc.h"

namespace fs = std::filesystem;
using brae::testing::ChildProcess;
using brae::testing::ControlPost;
using brae::testing::ControlState;
using brae::testing::Site;
using brae::testing::WaitForState;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 30s;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    dir_ = fs::temp_directory_path() / ("brae-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / ".config");
    // Nothing here opens a window: no browser is found on this PATH.
    fs::create_directories(dir_ / "bin");
    fs::create_symlink("/usr/bin/gsettings", dir_ / "bin" / "gsettings");
  }
  void TearDown() override {
    brae_.reset();
    sandbox_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::map<std::string, std::string> Env() const { return brae::testing::ProgramEnv(dir_); }

  std::string GSettings(const std::vector<std::string>& args) const { return brae::testing::GSettings(args, Env()); }

  // The user's own proxy settings, which the program must give back.
  void SetUsersProxy() const {
    GSettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    GSettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/proxy.pac"});
  }
  void ExpectUsersProxy() const {
    EXPECT_EQ(GSettings({"get", "org.gnome.system.proxy", "mode"}), "'auto'");
    EXPECT_EQ(GSettings({"get", "org.gnome.system.proxy", "autoconfig-url"}), "'http://wpad.example/proxy.pac'");
  }

  // The sandbox with its nodes; returns its control-plane origin, empty when it did not start.
  // With `origins`, that many more origins of it are read into extra_origins_.
  std::string StartSandbox(int origins = 0) {
    sandbox_ = std::make_unique<ChildProcess>(
        BRAE_SANDBOX,
        std::vector<std::string>{"-keys", BRAE_SANDBOX_KEYS, "-policy-key", BRAE_SANDBOX_KEYS "/policy-signing.pem",
                                 "-origins", std::to_string(origins)},
        Env());
    const auto announced = sandbox_->ReadLine(kBound);
    if (!announced || !announced->starts_with("api: ")) return {};
    while (static_cast<int>(extra_origins_.size()) < origins) {
      const auto line = sandbox_->ReadLine(kBound);
      if (!line) return {};
      // "origin: <n> <url>"
      if (line->starts_with("origin: ")) extra_origins_.push_back(line->substr(line->rfind(' ') + 1));
    }
    return announced->substr(5);
  }

  // The sandbox's own endpoints, on its main origin.
  static nlohmann::json SandboxCall(const std::string& origin, const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    httplib::Client sandbox(origin);
    const auto res = method == "GET" ? sandbox.Get(path.c_str()) : sandbox.Post(path.c_str(), body, "application/json");
    if (!res) return {};
    if (res->status == 204) return nlohmann::json::object();
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // The program against `origin` (with more flags), signed in as a guest by itself.
  void StartSignedIn(const std::string& origin, std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"-window=false", "-api", origin};
    args.insert(args.end(), flags.begin(), flags.end());
    brae_ = std::make_unique<ChildProcess>(BRAE_BINARY, args, Env());
    ASSERT_EQ(brae_->ReadLine(kBound), "http://127.0.0.1:19731") << brae_->Stderr();
    const auto state = WaitForState([](const nlohmann::json& s) { return s["account"].value("guest", false); });
    ASSERT_TRUE(state["account"].value("guest", false)) << state.dump() << brae_->Stderr();
  }

  // The program against `origin`, signed in as a guest by itself and connected through a node.
  void StartConnected(const std::string& origin) {
    StartSignedIn(origin);
    if (HasFatalFailure()) return;
    const auto connected = ControlPost("/api/connect", nlohmann::json::object());
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << brae_->Stderr() << sandbox_->Stderr();
  }

  fs::path dir_;
  std::vector<std::string> extra_origins_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<ChildProcess> brae_;
};

TEST_F(EndToEndTest, ConnectFetchSwitchAndDisconnect) {
  // The page the test fetches through the tunnel.
  Site site;
  site.server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("through the node", "text/plain"); });
  const int site_port = site.Start();

  SetUsersProxy();
  const std::string origin = StartSandbox();
  ASSERT_FALSE(origin.empty()) << sandbox_->Stderr();
  StartConnected(origin);
  ChildProcess& brae = *brae_;
  auto state = ControlState();
  EXPECT_EQ(state["status"]["state"], "connected");
  EXPECT_EQ(state["status"]["protocol"], "hy2");

  // The system proxy now points at the program's entry port.
  EXPECT_EQ(GSettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  const std::string entry = GSettings({"get", "org.gnome.system.proxy.socks", "port"});
  const int entry_port = std::atoi(entry.c_str());
  ASSERT_GT(entry_port, 0) << entry;

  const auto fetch = [&] {
    const auto response = brae::httpc::Client(brae::httpc::NewSocksTransport(entry_port), 20s)
                              .Get("http://127.0.0.1:" + std::to_string(site_port) + "/page",
                                   brae::base::Context::Background());
    return response.ok() ? response->body : "error: " + response.error().Text();
  };
  EXPECT_EQ(fetch(), "through the node");

  // Another line: the same entry port now leads through another node.
  const std::string first = state["status"]["node"];
  const std::string other = first == "us-01" ? "jp-01" : "us-01";
  const auto switched = ControlPost("/api/line", {{"id", other}});
  ASSERT_EQ(switched.value("ok", false), true) << switched.dump() << brae.Stderr();
  state = WaitForState([&](const nlohmann::json& s) { return s["status"]["node"] == other; });
  EXPECT_EQ(state["status"]["node"], other);
  EXPECT_EQ(fetch(), "through the node");

  const auto disconnected = ControlPost("/api/disconnect", nlohmann::json::object());
  EXPECT_EQ(disconnected.value("ok", false), true) << disconnected.dump();
  ExpectUsersProxy();

  brae.Signal(SIGINT);
  EXPECT_EQ(brae.Wait(kBound), 0) << brae.Stderr();
  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

// Quitting with a live tunnel takes the tunnel down and gives the user's proxy back once: a
// second give-back, finding no backup, would switch the user's proxy off instead.
TEST_F(EndToEndTest, QuitWhileConnectedGivesTheProxyBack) {
  SetUsersProxy();
  const std::string origin = StartSandbox();
  ASSERT_FALSE(origin.empty()) << sandbox_->Stderr();
  StartConnected(origin);
  ASSERT_EQ(ControlState()["status"]["state"], "connected");
  EXPECT_EQ(GSettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  const fs::path backup = dir_ / "home" / ".config" / "brae" / "proxy-before.json";
  EXPECT_TRUE(fs::exists(backup));

  brae_->Signal(SIGINT);
  EXPECT_EQ(brae_->Wait(kBound), 0) << brae_->Stderr();
  ExpectUsersProxy();
  EXPECT_FALSE(fs::exists(backup));

  // The next start finds nothing to repair and leaves the user's settings alone.
  ChildProcess again(BRAE_BINARY, {"-window=false", "-api", origin}, Env());
  ASSERT_EQ(again.ReadLine(kBound), "http://127.0.0.1:19731") << again.Stderr();
  ExpectUsersProxy();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(kBound), 0) << again.Stderr();
  ExpectUsersProxy();

  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

// The program loses its configured control-plane origin and carries on through the extra one
// given with "-apis", then comes back once the first answers again, without the user doing
// anything. "-report-every 1" paces its reports, and its looks at the origins, in seconds.
TEST_F(EndToEndTest, ControlPlaneRequestsFollowTheOriginThatAnswers) {
  constexpr auto kOriginBound = 60s;
  const std::string sandbox = StartSandbox(2);
  ASSERT_EQ(extra_origins_.size(), 2u) << sandbox_->Stderr();
  const std::string first = extra_origins_[0];
  const std::string second = extra_origins_[1];
  StartSignedIn(first, {"-apis", second, "-report-every", "1"});
  if (HasFatalFailure()) return;

  const auto received = [&](int n, const std::string& path) {
    return SandboxCall(sandbox, "GET", "/sandbox/origin?n=" + std::to_string(n))["requests"].value(path, 0);
  };
  // Whether the program's usage reports reach origin `n` within the bound: its choice is there.
  const auto reportsReach = [&](int n) {
    const int before = received(n, "/v1/telemetry/batch");
    const auto deadline = std::chrono::steady_clock::now() + kOriginBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (received(n, "/v1/telemetry/batch") > before) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const auto signIn = [&](bool register_account) {
    return ControlPost("/api/session", {{"email", "far@example.com"}, {"password", "password1"}, {"register", register_account}});
  };

  ASSERT_EQ(SandboxCall(sandbox, "POST", "/sandbox/origin?n=1&up=0"), nlohmann::json::object());
  ASSERT_TRUE(reportsReach(2)) << brae_->Stderr();
  const int registersBefore = received(2, "/v1/auth/register");
  const int meBefore = received(2, "/v1/me");
  const auto registered = signIn(true);
  ASSERT_TRUE(registered.value("ok", false)) << registered.dump() << brae_->Stderr();
  EXPECT_EQ(received(2, "/v1/auth/register"), registersBefore + 1);
  EXPECT_GT(received(2, "/v1/me"), meBefore) << "the account refresh went to the second origin";
  const auto state = ControlState();
  EXPECT_EQ(state["account"].value("email", ""), "far@example.com") << state.dump();

  ASSERT_EQ(SandboxCall(sandbox, "POST", "/sandbox/origin?n=1&up=1"), nlohmann::json::object());
  ASSERT_TRUE(reportsReach(1)) << brae_->Stderr();
  const int loginsBefore = received(1, "/v1/auth/login");
  const int meFirstBefore = received(1, "/v1/me");
  const int loginsSecond = received(2, "/v1/auth/login");
  const auto back = signIn(false);
  ASSERT_TRUE(back.value("ok", false)) << back.dump() << brae_->Stderr();
  EXPECT_EQ(received(1, "/v1/auth/login"), loginsBefore + 1) << "sign-ins go to the first origin again";
  EXPECT_EQ(received(2, "/v1/auth/login"), loginsSecond);
  EXPECT_GT(received(1, "/v1/me"), meFirstBefore);

  brae_->Signal(SIGINT);
  EXPECT_EQ(brae_->Wait(kBound), 0) << brae_->Stderr();
  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

// The report loop: the program starts knowing only the seed lines and learns the Reality node
// from the credentials pull, its reports give the account view the bytes it carried, a quota
// lowered in the sandbox stops the next start, and the prober's uploads reach the sandbox.
TEST_F(EndToEndTest, ReportLoopBringsFleetAccountAndProbes) {
  const std::string big(300'000, 'x');
  Site site;
  site.server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("through the node", "text/plain"); });
  site.server.Get("/big", [&big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  const int site_port = site.Start();

  SetUsersProxy();
  const std::string origin = StartSandbox();
  ASSERT_FALSE(origin.empty()) << sandbox_->Stderr();
  const auto sandbox_port = std::atoi(origin.substr(origin.rfind(':') + 1).c_str());
  // The operator's policy sends a range around the tunnel.
  ASSERT_EQ(SandboxCall(origin, "POST", "/sandbox/policy", R"({"bypass":["203.0.113.0/24"]})"), nlohmann::json::object());
  // A report every second instead of every 15 s, so that the test waits for a few seconds.
  StartSignedIn(origin, {"-report-every", "1"});
  ChildProcess& brae = *brae_;

  const auto hasLine = [](const nlohmann::json& state, const std::string& id) {
    const auto& lines = state["lines"];
    return lines.is_array() && std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& line) {
             return line.value("id", "") == id;
           });
  };
  auto state = WaitForState([&](const nlohmann::json& s) { return hasLine(s, "sg-01"); });
  ASSERT_TRUE(hasLine(state, "sg-01")) << state.dump() << brae.Stderr();
  EXPECT_TRUE(hasLine(state, "jp-01")) << state.dump();
  // The pack of the first pull is applied before the loop pulls again.
  const auto pulls = [&] { return SandboxCall(origin, "GET", "/sandbox/policy").value("pulls", 0); };
  const auto pullDeadline = std::chrono::steady_clock::now() + 60s;
  while (pulls() < 2 && std::chrono::steady_clock::now() < pullDeadline) std::this_thread::sleep_for(100ms);
  ASSERT_GE(pulls(), 2) << brae.Stderr();

  const auto chosen = ControlPost("/api/line", {{"id", "sg-01"}});
  ASSERT_EQ(chosen.value("ok", false), true) << chosen.dump();
  const auto connected = ControlPost("/api/connect", nlohmann::json::object());
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << brae.Stderr() << sandbox_->Stderr();
  state = ControlState();
  EXPECT_EQ(state["status"]["node"], "sg-01");
  EXPECT_EQ(state["status"]["protocol"], "reality");

  const std::string entry = GSettings({"get", "org.gnome.system.proxy.socks", "port"});
  const int entry_port = std::atoi(entry.c_str());
  ASSERT_GT(entry_port, 0) << entry;
  const std::string ignored = GSettings({"get", "org.gnome.system.proxy", "ignore-hosts"});
  EXPECT_NE(ignored.find("'203.0.113.0/24'"), std::string::npos) << ignored;
  const auto fetch = [&](const std::string& path) {
    const auto response = brae::httpc::Client(brae::httpc::NewSocksTransport(entry_port), 20s)
                              .Get("http://127.0.0.1:" + std::to_string(site_port) + path,
                                   brae::base::Context::Background());
    return response.ok() ? response->body : "error: " + response.error().Text();
  };
  EXPECT_EQ(fetch("/page"), "through the node");
  EXPECT_EQ(fetch("/big").size(), big.size());

  // The bytes carried come back in the account view.
  const auto usedAtLeast = [&](const nlohmann::json& s) {
    const auto account = s.value("account", nlohmann::json::object());
    const auto used = account.value("used_bytes", nlohmann::json());
    return used.is_number_integer() && used.get<std::int64_t>() >= static_cast<std::int64_t>(big.size());
  };
  state = WaitForState(usedAtLeast, 60s);
  EXPECT_TRUE(usedAtLeast(state)) << state["account"].dump() << brae.Stderr();
  EXPECT_EQ(state["account"]["blocked"], false);

  // The prober's uploads: every record names its kind, target and class, and the connect's dial
  // of the Reality node is among them.
  httplib::Client sandbox("127.0.0.1", sandbox_port);
  const auto dialRecorded = [&](nlohmann::json& reports) {
    const auto res = sandbox.Get("/sandbox/probe/reports");
    if (!res || res->status != 200) return false;
    reports = nlohmann::json::parse(res->body, nullptr, false);
    if (!reports.is_array()) return false;
    for (const auto& report : reports) {
      for (const auto& r : report.value("results", nlohmann::json::array())) {
        if (r.is_object() && r.value("kind", "") == "node" && r.value("src", "") == "connect" && r.value("target", "") == "sg-01" &&
            r.value("class", "") == "ok") {
          return true;
        }
      }
    }
    return false;
  };
  nlohmann::json reports;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!dialRecorded(reports) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(dialRecorded(reports)) << reports.dump() << brae.Stderr();
  for (const auto& report : reports) {
    for (const auto& r : report.value("results", nlohmann::json::array())) {
      ASSERT_TRUE(r.is_object()) << r.dump();
      EXPECT_FALSE(r.value("kind", "").empty()) << r.dump();
      EXPECT_FALSE(r.value("target", "").empty()) << r.dump();
      EXPECT_FALSE(r.value("class", "").empty()) << r.dump();
    }
  }

  // A quota below what was used: the account is blocked and the next start says so.
  ASSERT_TRUE(sandbox.Post("/sandbox/quota?bytes=1000", "", "text/plain"));
  state = WaitForState([](const nlohmann::json& s) { return s["account"].value("blocked", false); }, 60s);
  EXPECT_EQ(state["account"]["blocked"], true) << state["account"].dump();
  EXPECT_EQ(state["account"]["over_quota"], true) << state["account"].dump();
  const auto disconnected = ControlPost("/api/disconnect", nlohmann::json::object());
  EXPECT_EQ(disconnected.value("ok", false), true) << disconnected.dump();
  const auto refused = ControlPost("/api/connect", nlohmann::json::object());
  EXPECT_EQ(refused.value("code", ""), "need_pay") << refused.dump();
  EXPECT_EQ(refused.value("message", ""), "请先开通") << refused.dump();
  ExpectUsersProxy();

  brae.Signal(SIGINT);
  EXPECT_EQ(brae.Wait(kBound), 0) << brae.Stderr();
  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

// The line watch: a node that dies under a download is replaced without the user doing
// anything; UDP blocked on every Hysteria2 node moves the program to the Reality node; with every
// node stopped the connection ends failed with its message, and once they are back the next
// connect succeeds. "-watch-every 2" probes the live line every 2 s instead of every 15 s.
TEST_F(EndToEndTest, TheLineWatchReplacesADeadLine) {
  constexpr auto kWatchBound = 90s;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stopStream{false};
  Site site;
  site.server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("through the node", "text/plain"); });
  // A download that goes on until the test ends it.
  site.server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      const std::string chunk(16384, 'x');
      if (stopStream || !sink.write(chunk.data(), chunk.size())) return false;
      streaming = true;
      std::this_thread::sleep_for(20ms);
      return true;
    });
  });
  const int site_port = site.Start();

  SetUsersProxy();
  const std::string origin = StartSandbox();
  ASSERT_FALSE(origin.empty()) << sandbox_->Stderr();
  StartSignedIn(origin, {"-watch-every", "2", "-report-every", "1"});
  if (HasFatalFailure()) return;
  ChildProcess& brae = *brae_;
  const auto node = [&](const std::string& id, const std::string& mode) {
    return SandboxCall(origin, "POST", "/sandbox/node?id=" + id + "&mode=" + mode) == nlohmann::json::object();
  };
  const std::vector<std::string> hy2Nodes{"jp-01", "us-01", "th-01", "tcn-01"};
  // The sandbox's Reality node arrives with the first credentials pull.
  auto state = WaitForState([](const nlohmann::json& s) { return s["lines"].dump().find("sg-01") != std::string::npos; });
  ASSERT_NE(state["lines"].dump().find("sg-01"), std::string::npos) << state.dump();

  const auto chosen = ControlPost("/api/line", {{"id", "jp-01"}});
  ASSERT_EQ(chosen.value("ok", false), true) << chosen.dump() << brae.Stderr();
  const auto connected = ControlPost("/api/connect", nlohmann::json::object());
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << brae.Stderr() << sandbox_->Stderr();
  ASSERT_EQ(ControlState()["status"]["node"], "jp-01");
  const int entry_port = std::atoi(GSettings({"get", "org.gnome.system.proxy.socks", "port"}).c_str());
  ASSERT_GT(entry_port, 0);
  const auto fetch = [&](const std::string& path) {
    const auto response = brae::httpc::Client(brae::httpc::NewSocksTransport(entry_port), 20s)
                              .Get("http://127.0.0.1:" + std::to_string(site_port) + path,
                                   brae::base::Context::Background());
    return response.ok() ? response->body : "error: " + response.error().Text();
  };

  // The live node dies in the middle of a download.
  std::jthread download([&] { (void)fetch("/stream"); });
  while (!streaming) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(node("jp-01", "refuse"));
  state = WaitForState(
      [](const nlohmann::json& s) { return s["status"]["state"] == "connected" && s["status"]["node"] != "jp-01"; },
      kWatchBound);
  EXPECT_EQ(state["status"]["state"], "connected") << state.dump() << brae.Stderr();
  EXPECT_NE(state["status"]["node"], "jp-01") << state.dump();
  EXPECT_EQ(fetch("/page"), "through the node");
  stopStream = true;

  // UDP blocked on every Hysteria2 node: the Reality node takes over.
  ASSERT_TRUE(node("jp-01", "up"));
  const auto back = ControlPost("/api/line", {{"id", "us-01"}});
  ASSERT_EQ(back.value("ok", false), true) << back.dump() << brae.Stderr();
  ASSERT_EQ(ControlState()["status"]["protocol"], "hy2");
  for (const auto& id : hy2Nodes) ASSERT_TRUE(node(id, "stall"));
  state = WaitForState([](const nlohmann::json& s) { return s["status"]["node"] == "sg-01"; }, kWatchBound);
  EXPECT_EQ(state["status"]["node"], "sg-01") << state.dump() << brae.Stderr();
  EXPECT_EQ(state["status"]["protocol"], "reality");
  EXPECT_EQ(fetch("/page"), "through the node");

  // Every node stopped: the failed state with its message, while the user's proxy stays ours.
  ASSERT_TRUE(node("sg-01", "refuse"));
  state = WaitForState([](const nlohmann::json& s) { return s["status"]["state"] == "failed"; }, kWatchBound);
  EXPECT_EQ(state["status"]["state"], "failed") << state.dump() << brae.Stderr();
  EXPECT_EQ(state["status"]["reason"], "线路不可用，且没有可用备用节点") << state.dump();

  for (const auto& id : hy2Nodes) ASSERT_TRUE(node(id, "up"));
  ASSERT_TRUE(node("sg-01", "up"));
  const auto again = ControlPost("/api/connect", nlohmann::json::object());
  EXPECT_EQ(again.value("ok", false), true) << again.dump() << brae.Stderr();
  EXPECT_EQ(fetch("/page"), "through the node");

  const auto disconnected = ControlPost("/api/disconnect", nlohmann::json::object());
  EXPECT_EQ(disconnected.value("ok", false), true) << disconnected.dump();
  ExpectUsersProxy();
  brae.Signal(SIGINT);
  EXPECT_EQ(brae.Wait(kBound), 0) << brae.Stderr();
  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

}  // namespace
