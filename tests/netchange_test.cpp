// The whole program in a network namespace of its own, with the sandbox and its real nodes on
// the namespace's loopback: while a download runs, the physical interface (one end of a veth
// pair, which node connections are bound to) is replaced by another with a different address. New
// connections work again within seconds without the user doing anything, and the state says
// the line was switched because the network changed. Prints how long the recovery took.
// Needs root; skips without it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "netns_util.h"
#include "program_control.h"
#include "httpc/httpc.h"

namespace fs = std::filesystem;
using brae::testing::ChildProcess;
using brae::testing::ControlPost;
using brae::testing::Ip;
using brae::testing::ControlState;
using brae::testing::Site;
using brae::testing::WaitForState;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 30s;

// A "physical" interface (a veth pair, both ends here) with an address and the default route.
bool Plug(const std::string& name, const std::string& address, const std::string& gateway) {
  return Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
         Ip({"addr", "add", address, "dev", name}) && Ip({"link", "set", name + "p", "up"}) &&
         Ip({"link", "set", name, "up"}) && Ip({"route", "replace", "default", "via", gateway, "dev", name});
}

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    ns_ = "brae-netchange-" + std::to_string(::getpid());
    if (!Ip({"netns", "add", ns_})) GTEST_SKIP() << "cannot create network namespaces";
    created_ = true;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    ASSERT_TRUE(entered_);
    ASSERT_TRUE(Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(Plug("phys0", "10.81.0.1/24", "10.81.0.254"));

    dir_ = fs::temp_directory_path() / ("brae-netchange-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / ".config");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink("/usr/bin/gsettings", dir_ / "bin" / "gsettings");
  }
  void TearDown() override {
    brae_.reset();
    sandbox_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (created_) Ip({"netns", "del", ns_});
  }

  std::map<std::string, std::string> Env() const { return brae::testing::ProgramEnv(dir_); }
  std::string GSettings(const std::vector<std::string>& args) const { return brae::testing::GSettings(args, Env()); }
  std::string ns_;
  bool created_ = false;
  bool entered_ = false;
  int original_ = -1;
  fs::path dir_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<ChildProcess> brae_;
};

TEST_F(NetworkChangeTest, ANewPhysicalInterfaceUnderADownloadRenewsTheLine) {
  std::atomic<bool> streaming{false};
  std::atomic<bool> stopStream{false};
  Site site;
  site.server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("through the node", "text/plain"); });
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

  sandbox_ = std::make_unique<ChildProcess>(
      BRAE_SANDBOX,
      std::vector<std::string>{"-keys", BRAE_SANDBOX_KEYS, "-policy-key", BRAE_SANDBOX_KEYS "/policy-signing.pem"}, Env());
  const auto announced = sandbox_->ReadLine(kBound);
  ASSERT_TRUE(announced && announced->starts_with("api: ")) << sandbox_->Stderr();
  const std::string origin = announced->substr(5);

  brae_ = std::make_unique<ChildProcess>(BRAE_BINARY, std::vector<std::string>{"-window=false", "-api", origin}, Env());
  ASSERT_EQ(brae_->ReadLine(kBound), "http://127.0.0.1:19731") << brae_->Stderr();
  auto state = WaitForState([](const nlohmann::json& s) { return s["account"].value("guest", false); });
  ASSERT_TRUE(state["account"].value("guest", false)) << state.dump() << brae_->Stderr();
  const auto connected = ControlPost("/api/connect", nlohmann::json::object());
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << brae_->Stderr() << sandbox_->Stderr();
  const int entry_port = std::atoi(GSettings({"get", "org.gnome.system.proxy.socks", "port"}).c_str());
  ASSERT_GT(entry_port, 0);
  const auto fetch = [&](const std::string& path, std::chrono::seconds timeout) {
    const auto response = brae::httpc::Client(brae::httpc::NewSocksTransport(entry_port), timeout)
                              .Get("http://127.0.0.1:" + std::to_string(site_port) + path,
                                   brae::base::Context::Background());
    return response.ok() ? response->body : "error: " + response.error().Text();
  };
  ASSERT_EQ(fetch("/page", 20s), "through the node") << brae_->Stderr();

  // The download's flow dies with the old path; it ends at its own time limit.
  std::jthread download([&] { (void)fetch("/stream", 20s); });
  while (!streaming) std::this_thread::sleep_for(10ms);

  // The machine moves to another network: a new interface with another address takes the
  // default route, and the old one goes.
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Plug("phys1", "10.82.0.1/24", "10.82.0.254"));
  ASSERT_TRUE(Ip({"link", "del", "phys0"}));

  // The line is renewed over the new path (the old one may still carry loopback traffic, so
  // the renewal's reason tells them apart), and new connections go through it.
  state = WaitForState([](const nlohmann::json& s) {
    return s["status"]["state"] == "connected" &&
           s["status"].value("reason", "").starts_with("网络已变化，已切换到 ");
  });
  EXPECT_EQ(state["status"]["state"], "connected") << state.dump() << brae_->Stderr();
  EXPECT_TRUE(state["status"].value("reason", "").starts_with("网络已变化，已切换到 ")) << state.dump();
  EXPECT_EQ(fetch("/page", 20s), "through the node") << brae_->Stderr();
  const auto recovered = std::chrono::steady_clock::now() - changed;
  std::cout << "recovery: " << std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()
            << " ms from the interface change to the first answer through the renewed line\n";
  EXPECT_NE(brae_->Stderr().find("netmon: path changed"), std::string::npos) << brae_->Stderr();
  stopStream = true;

  const auto disconnected = ControlPost("/api/disconnect", nlohmann::json::object());
  EXPECT_EQ(disconnected.value("ok", false), true) << disconnected.dump();
  brae_->Signal(SIGINT);
  EXPECT_EQ(brae_->Wait(kBound), 0) << brae_->Stderr();
  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

}  // namespace
