// The whole program with the kill switch, in network namespaces the test makes: a "machine"
// namespace with the sandbox and its real nodes on its loopback, whose physical interface (one
// end of a veth pair, the default route) leads to a "remote" namespace with a server. With the
// kill switch on and every node stopped, the line fails and a direct connection to the remote
// server fails at once, while the remote side receives nothing; with it off, the same connection
// goes direct. Connected, disconnected or after quit, no table is left, and a table that a hard
// kill left is gone at the next start. Needs root; skips without it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nftables/libnftables.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "netns_util.h"
#include "program_control.h"

namespace fs = std::filesystem;
using brae::testing::ChildProcess;
using brae::testing::ControlPost;
using brae::testing::Address;
using brae::testing::Fd;
using brae::testing::Ip;
using brae::testing::IpPath;
using brae::testing::ControlState;
using brae::testing::WaitForState;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 30s;
constexpr auto kFailBound = 90s;  // every node stopped: the line watch's failures, then the last resorts
constexpr const char* kMachineAddress = "198.51.100.1";
constexpr const char* kRemoteAddress = "198.51.100.254";
constexpr int kRemotePort = 9001;

// No IPv6 in the test's namespaces: its neighbour discovery would move the packet counters.
void NoIPv6() {
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
}

// 0 when a TCP connection was made, else the errno; a blocked one is refused at once.
int Connect(const char* address, int port) {
  const Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval bound{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const sockaddr_in addr = Address(address, port);
  return ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Whether the listener has a connection waiting (taking it).
bool Pending(const Fd& listener) {
  const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return false;
  ::close(accepted);
  return true;
}

bool TableExists() {
  const std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  return nft_run_cmd_from_buffer(ctx.get(), "list table inet brae") == 0;
}

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    const std::string id = std::to_string(::getpid());
    machine_ = "brae-killswitch-" + id;
    remote_ = "brae-killswitch-remote-" + id;
    if (!Ip({"netns", "add", machine_})) GTEST_SKIP() << "cannot create network namespaces";
    machineMade_ = true;
    ASSERT_TRUE(Ip({"netns", "add", remote_}));
    remoteMade_ = true;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);

    // The remote side: the far end of the link and its server, which a block never reaches.
    ASSERT_TRUE(Enter(remote_));
    NoIPv6();
    server_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in any = Address("0.0.0.0", kRemotePort);
    ASSERT_EQ(::bind(server_->get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(server_->get(), 16), 0);

    ASSERT_TRUE(Enter(machine_));
    NoIPv6();
    ASSERT_TRUE(Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(Ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys0p"}));
    ASSERT_TRUE(Ip({"link", "set", "phys0p", "netns", remote_}));
    ASSERT_TRUE(Ip({"addr", "add", std::string(kMachineAddress) + "/24", "dev", "phys0"}));
    ASSERT_TRUE(Ip({"link", "set", "phys0", "up"}));
    ASSERT_TRUE(Ip({"-n", remote_, "addr", "add", std::string(kRemoteAddress) + "/24", "dev", "phys0p"}));
    ASSERT_TRUE(Ip({"-n", remote_, "link", "set", "phys0p", "up"}));
    ASSERT_TRUE(Ip({"route", "replace", "default", "via", kRemoteAddress, "dev", "phys0"}));

    dir_ = fs::temp_directory_path() / ("brae-killswitch-" + id);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / ".config");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink("/usr/bin/gsettings", dir_ / "bin" / "gsettings");
  }
  void TearDown() override {
    brae_.reset();
    sandbox_.reset();
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    if (machineMade_) Ip({"netns", "del", machine_});
    if (remoteMade_) Ip({"netns", "del", remote_});
  }
  static bool Enter(const std::string& name) {
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    return entered;
  }

  std::map<std::string, std::string> Env() const { return brae::testing::ProgramEnv(dir_); }
  static bool Blocking(const nlohmann::json& s) { return s["kill_switch"].value("active", false); }

  // Packets the remote end of the physical link received so far.
  std::int64_t RemoteReceived() const {
    ChildProcess show(IpPath(), {"-n", remote_, "-s", "-j", "link", "show", "dev", "phys0p"});
    const auto line = show.ReadLine(kBound);
    show.Wait(kBound);
    const auto doc = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (!doc.is_array() || doc.empty()) return -1;
    return doc[0]["stats64"]["rx"].value("packets", std::int64_t{-1});
  }

  void StartSandbox() {
    sandbox_ = std::make_unique<ChildProcess>(
        BRAE_SANDBOX,
        std::vector<std::string>{"-keys", BRAE_SANDBOX_KEYS, "-policy-key", BRAE_SANDBOX_KEYS "/policy-signing.pem"},
        Env());
    const auto announced = sandbox_->ReadLine(kBound);
    ASSERT_TRUE(announced && announced->starts_with("api: ")) << sandbox_->Stderr();
    origin_ = announced->substr(5);
  }
  void StartBrae() {
    brae_ = std::make_unique<ChildProcess>(BRAE_BINARY, std::vector<std::string>{"-window=false", "-api", origin_, "-watch-every", "1"},
                                           Env());
    ASSERT_EQ(brae_->ReadLine(kBound), "http://127.0.0.1:19731") << brae_->Stderr();
    const auto state = WaitForState([](const nlohmann::json& s) { return s["account"].value("guest", false); });
    ASSERT_TRUE(state["account"].value("guest", false)) << state.dump() << brae_->Stderr();
  }
  bool StopNode(const std::string& id) const {
    httplib::Client sandbox(origin_);
    const auto res = sandbox.Post(("/sandbox/node?id=" + id + "&mode=refuse").c_str(), "", "application/json");
    return res && res->status / 100 == 2;
  }

  std::string machine_;
  std::string remote_;
  bool machineMade_ = false;
  bool remoteMade_ = false;
  int original_ = -1;
  fs::path dir_;
  std::string origin_;
  std::unique_ptr<Fd> server_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<ChildProcess> brae_;
};

TEST_F(KillSwitchTest, BlocksTrafficOutsideTheTunnelOnlyWhileTheLineIsDown) {
  StartSandbox();
  if (HasFatalFailure()) return;
  StartBrae();
  if (HasFatalFailure()) return;

  auto answer = ControlPost("/api/killswitch", {{"on", true}});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("active", true), false) << "idle: nothing to block";
  EXPECT_FALSE(TableExists());

  // Connected: nothing of it is left, and the machine's own connections go direct.
  answer = ControlPost("/api/connect", nlohmann::json::object());
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << brae_->Stderr() << sandbox_->Stderr();
  EXPECT_FALSE(Blocking(ControlState()));
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);
  EXPECT_TRUE(Pending(*server_));

  // Every node stops: the line fails, and the block goes up.
  for (const std::string id : {"jp-01", "us-01", "th-01", "tcn-01", "sg-01"}) ASSERT_TRUE(StopNode(id)) << id;
  auto state = WaitForState([](const nlohmann::json& s) { return s["status"]["state"] == "failed" && Blocking(s); },
                            kFailBound);
  ASSERT_EQ(state["status"]["state"], "failed") << state.dump() << brae_->Stderr();
  ASSERT_TRUE(Blocking(state)) << state.dump() << brae_->Stderr();
  EXPECT_EQ(state["kill_switch"].value("error", "?"), "");
  EXPECT_TRUE(TableExists());

  const std::int64_t before = RemoteReceived();
  ASSERT_GE(before, 0);
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), ECONNREFUSED);
  EXPECT_EQ(RemoteReceived(), before) << "packets left the machine outside the tunnel";
  EXPECT_FALSE(Pending(*server_));

  // Off: the same connection goes direct.
  answer = ControlPost("/api/killswitch", {{"on", false}});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("active", true), false);
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);
  EXPECT_TRUE(Pending(*server_));

  // On again while failed, then the user's disconnect: nothing left.
  answer = ControlPost("/api/killswitch", {{"on", true}});
  EXPECT_EQ(answer.value("active", false), true) << answer.dump();
  EXPECT_TRUE(TableExists());
  answer = ControlPost("/api/disconnect", nlohmann::json::object());
  ASSERT_EQ(answer.value("ok", false), true);
  EXPECT_FALSE(Blocking(ControlState()));
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);
  EXPECT_TRUE(Pending(*server_));

  // A connect that cannot succeed blocks while it runs and after it failed; a quit leaves nothing.
  answer = ControlPost("/api/connect", nlohmann::json::object());
  EXPECT_NE(answer.value("ok", false), true) << answer.dump();
  state = WaitForState(Blocking);
  ASSERT_TRUE(Blocking(state)) << state.dump() << brae_->Stderr();
  brae_->Signal(SIGINT);
  EXPECT_EQ(brae_->Wait(kBound), 0) << brae_->Stderr();
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);

  // The setting was kept; a hard kill while blocking leaves the table, the next start removes it.
  StartBrae();
  if (HasFatalFailure()) return;
  EXPECT_EQ(ControlState()["kill_switch"].value("on", false), true);
  answer = ControlPost("/api/connect", nlohmann::json::object());
  state = WaitForState(Blocking);
  ASSERT_TRUE(Blocking(state)) << state.dump() << brae_->Stderr();
  brae_->Signal(SIGKILL);
  brae_->Wait(kBound);
  EXPECT_TRUE(TableExists());
  StartBrae();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);

  brae_->Signal(SIGINT);
  EXPECT_EQ(brae_->Wait(kBound), 0) << brae_->Stderr();
  sandbox_->Signal(SIGTERM);
  EXPECT_EQ(sandbox_->Wait(kBound), 0);
}

}  // namespace
