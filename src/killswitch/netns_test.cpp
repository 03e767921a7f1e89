// The nftables firewall in network namespaces the test makes: a "machine" namespace whose
// physical interface (one end of a veth pair) leads to a "remote" namespace. While the block is
// up, a connection to the remote fails at once and nothing reaches the remote side, while the
// node's entry, loopback and the local network still work; lifting it (or the start-up repair)
// leaves no table. Needs root; skips without it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nftables/libnftables.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "killswitch/firewall.h"
#include "platform/process.h"

namespace brae::killswitch {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMachineAddress = "198.51.100.1";
constexpr const char* kRemoteAddress = "198.51.100.254";
constexpr int kNodePort = 9000;
constexpr int kRemotePort = 9001;

bool Ip(const std::vector<std::string>& args) {
  const auto result = platform::RunHidden("ip", args, 20s);
  return result.ok() && result->exit_code == 0;
}

int OpenNamespace(const std::string& name) { return ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

// No IPv6 in the test's namespaces: its neighbour discovery would move the packet counters.
void NoIPv6() {
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
}

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::unique_ptr<Fd> Listen(const char* address, int port) {
  auto sock = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const int yes = 1;
  ::setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(sock->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock->fd, 8) != 0) return nullptr;
  return sock;
}

// 0 when a TCP connection was made, else the errno; a blocked one must fail well within the
// bound, and it fails at once (the block refuses instead of dropping).
int Connect(const char* address, int port) {
  const Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval bound{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return ::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Whether a listener has a connection waiting.
bool Pending(const Fd& listener) {
  const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return false;
  ::close(accepted);
  return true;
}

// Packets the remote end of the physical link received so far.
std::int64_t RemoteReceived(const std::string& remote) {
  const auto result = platform::RunHidden("ip", {"-n", remote, "-s", "-j", "link", "show", "dev", "phys0p"}, 20s);
  if (!result.ok() || result->exit_code != 0) return -1;
  const auto doc = nlohmann::json::parse(result->output, nullptr, false);
  if (!doc.is_array() || doc.empty()) return -1;
  return doc[0]["stats64"]["rx"].value("packets", std::int64_t{-1});
}

bool TableExists() {
  const std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  return nft_run_cmd_from_buffer(ctx.get(), "list table inet brae") == 0;
}

class FirewallNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string id = std::to_string(::getpid());
    machine_ = "brae-ks-machine-" + id;
    remote_ = "brae-ks-remote-" + id;
    if (!Ip({"netns", "add", machine_})) GTEST_SKIP() << "cannot create network namespaces";
    ASSERT_TRUE(Ip({"netns", "add", remote_}));
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);

    // The remote side: its end of the link and a server that must never hear from a block.
    ASSERT_TRUE(Enter(remote_));
    NoIPv6();
    remoteServer_ = Listen("0.0.0.0", kRemotePort);
    nodeServer_ = Listen("0.0.0.0", kNodePort);
    ASSERT_TRUE(remoteServer_ && nodeServer_);

    ASSERT_TRUE(Enter(machine_));
    NoIPv6();
    ASSERT_TRUE(Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(Ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys0p"}));
    ASSERT_TRUE(Ip({"link", "set", "phys0p", "netns", remote_}));
    ASSERT_TRUE(Ip({"addr", "add", std::string(kMachineAddress) + "/24", "dev", "phys0"}));
    ASSERT_TRUE(Ip({"link", "set", "phys0", "up"}));
    ASSERT_TRUE(Ip({"-n", remote_, "addr", "add", std::string(kRemoteAddress) + "/24", "dev", "phys0p"}));
    ASSERT_TRUE(Ip({"-n", remote_, "link", "set", "phys0p", "up"}));
    ASSERT_TRUE(Ip({"-n", remote_, "link", "set", "lo", "up"}));
  }
  void TearDown() override {
    remoteServer_.reset();
    nodeServer_.reset();
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    if (!machine_.empty()) Ip({"netns", "del", machine_});
    if (!remote_.empty()) Ip({"netns", "del", remote_});
  }
  static bool Enter(const std::string& name) {
    const int target = OpenNamespace(name);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    return entered;
  }

  Plan NodePlan() const {
    auto plan = MakePlan({.nodes = {std::string(kRemoteAddress) + ":" + std::to_string(kNodePort)},
                          .bypass = {"10.0.0.0/8", "192.168.0.0/16"},
                          .tunInterface = "Brae"});
    EXPECT_TRUE(plan.ok());
    return plan.ok() ? *plan : Plan{};
  }

  std::string machine_;
  std::string remote_;
  int original_ = -1;
  std::unique_ptr<Fd> remoteServer_;
  std::unique_ptr<Fd> nodeServer_;
};

TEST_F(FirewallNamespace, BlocksAllButTheNodeLoopbackAndTheLocalNetwork) {
  // Without the block the remote is reachable directly.
  ASSERT_EQ(Connect(kRemoteAddress, kRemotePort), 0);
  ASSERT_TRUE(Pending(*remoteServer_));

  auto firewall = OpenFirewall();
  ASSERT_TRUE(firewall.ok());
  ASSERT_FALSE((*firewall)->Apply(NodePlan()));
  ASSERT_TRUE(TableExists());

  const std::int64_t before = RemoteReceived(remote_);
  ASSERT_GE(before, 0);
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), ECONNREFUSED);
  EXPECT_EQ(RemoteReceived(remote_), before) << "a blocked connection sent packets out";
  EXPECT_FALSE(Pending(*remoteServer_));

  // The node's own entry and loopback still work.
  EXPECT_EQ(Connect(kRemoteAddress, kNodePort), 0);
  EXPECT_TRUE(Pending(*nodeServer_));
  const auto local = Listen("127.0.0.1", kRemotePort);
  ASSERT_TRUE(local);
  EXPECT_EQ(Connect("127.0.0.1", kRemotePort), 0);

  // A second plan replaces the first: now the remote port is the node's.
  auto moved = MakePlan({.nodes = {std::string(kRemoteAddress) + ":" + std::to_string(kRemotePort)},
                         .bypass = {},
                         .tunInterface = ""});
  ASSERT_TRUE(moved.ok());
  ASSERT_FALSE((*firewall)->Apply(*moved));
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);
  EXPECT_TRUE(Pending(*remoteServer_));
  EXPECT_EQ(Connect(kRemoteAddress, kNodePort), ECONNREFUSED);

  // Lifted, nothing of it is left.
  ASSERT_FALSE((*firewall)->Lift());
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kNodePort), 0);
}

TEST_F(FirewallNamespace, TheLocalNetworkOfTheBypassListStaysReachable) {
  ASSERT_TRUE(Ip({"addr", "add", "192.168.77.1/24", "dev", "phys0"}));
  ASSERT_TRUE(Ip({"-n", remote_, "addr", "add", "192.168.77.2/24", "dev", "phys0p"}));
  auto firewall = OpenFirewall();
  ASSERT_TRUE(firewall.ok());
  ASSERT_FALSE((*firewall)->Apply(NodePlan()));
  EXPECT_EQ(Connect("192.168.77.2", kRemotePort), 0);
  EXPECT_TRUE(Pending(*remoteServer_));
}

TEST_F(FirewallNamespace, AStartRemovesATableThatACrashLeft) {
  auto firewall = OpenFirewall();
  ASSERT_TRUE(firewall.ok());
  ASSERT_FALSE((*firewall)->Apply(NodePlan()));
  ASSERT_TRUE(TableExists());
  // As if the process had died: the next start's repair finds the table.
  EXPECT_FALSE(RemoveLeftover());
  EXPECT_FALSE(TableExists());
  EXPECT_EQ(Connect(kRemoteAddress, kRemotePort), 0);
  EXPECT_FALSE(RemoveLeftover()) << "nothing to repair is no error";
  EXPECT_FALSE((*firewall)->Lift()) << "lifting a table already gone is no error";
}

}  // namespace
}  // namespace brae::killswitch
