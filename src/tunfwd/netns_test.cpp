// The forwarder on a real adapter, in network namespaces the test creates: an application in
// the adapter's namespace, with no proxy setting, reaches a server in another namespace
// through the entry port and a core whose outbound is bound to the physical interface.
// Needs root; skips without it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/core.h"
#include "core/service.h"
#include "corehost/platform.h"
#include "entry/listener.h"
#include "platform/process.h"
#include "tunfwd/forwarder.h"

namespace brae::tunfwd {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kCommandTimeout = 20s;
const std::string kRemoteAddress = "10.77.0.2";
constexpr int kHttpPort = 8080;
constexpr int kEchoPort = 7777;
const std::string kBody = "hello through the tunnel\n";

base::Result<platform::ProcessResult> run(const std::string& program, const std::vector<std::string>& args) {
  return platform::RunHidden(program, args, kCommandTimeout);
}

bool ok(const std::string& program, const std::vector<std::string>& args) {
  auto result = run(program, args);
  return result.ok() && result->exit_code == 0;
}

// Moves the calling thread into a namespace for its lifetime, and back afterwards.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name)
      : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_;
  bool entered_ = false;
};

// A host for the core that does nothing.
class QuietHost final : public corehost::Host {
 public:
  base::Error AutoDetectInterfaceControl(std::intptr_t) override { return {}; }
  void ClearDNSCache() override {}
  base::Error CloseDefaultInterfaceMonitor(corehost::InterfaceUpdateListener*) override { return {}; }
  base::Result<int> FindConnectionOwner(int, const std::string&, int, const std::string&, int) override { return -1; }
  corehost::ifaceIter GetInterfaces() override { return {}; }
  bool IncludeAllNetworks() override { return false; }
  std::shared_ptr<corehost::DNSTransport> LocalDNSTransport() override { return nullptr; }
  base::Result<int> OpenTun(const corehost::TunOptions&) override { return -1; }
  base::Result<std::string> PackageNameByUid(int) override { return std::string(); }
  std::optional<corehost::WIFIState> ReadWIFIState() override { return std::nullopt; }
  base::Error SendNotification(const std::string&, const std::string&) override { return {}; }
  base::Error StartDefaultInterfaceMonitor(corehost::InterfaceUpdateListener*) override { return {}; }
  corehost::stringIter SystemCertificates() override { return {}; }
  base::Result<int> UIDByPackageName(const std::string&) override { return -1; }
  bool UnderNetworkExtension() override { return false; }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  bool UseProcFS() override { return false; }
  void WriteLog(const std::string&) override {}
};

// The "remote" servers: a one-answer HTTP server and a UDP echo, on their own thread in the
// remote namespace.
class RemoteServers {
 public:
  explicit RemoteServers(const std::string& ns) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, ns, &ready] {
      const InNamespace inside(ns);
      tcp_ = listenOn(SOCK_STREAM, kHttpPort);
      udp_ = listenOn(SOCK_DGRAM, kEchoPort);
      ready = inside.entered() && tcp_ >= 0 && udp_ >= 0 ? 1 : -1;
      if (ready < 0) return;
      std::thread echo([this] { serveEcho(); });
      serveHttp();
      echo.join();
    });
    while (ready == 0) std::this_thread::sleep_for(5ms);
    ok_ = ready > 0;
  }
  ~RemoteServers() {
    if (tcp_ >= 0) ::shutdown(tcp_, SHUT_RDWR);
    if (udp_ >= 0) ::shutdown(udp_, SHUT_RDWR);
    thread_.join();
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
  }
  bool ok() const { return ok_; }

 private:
  static int listenOn(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kRemoteAddress.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
    return fd;
  }
  void serveHttp() const {
    while (true) {
      const int fd = ::accept(tcp_, nullptr, nullptr);
      if (fd < 0) return;
      char request[4096];
      [[maybe_unused]] auto got = ::recv(fd, request, sizeof request, 0);
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                                 "\r\nConnection: close\r\n\r\n" + kBody;
      [[maybe_unused]] auto sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  void serveEcho() const {
    char buffer[65536];
    while (true) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto n = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) return;
      ::sendto(udp_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  int tcp_ = -1;
  int udp_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

class TunNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto id = std::to_string(::getpid() % 100000);
    tunNs_ = "brae-tun-" + id;
    remoteNs_ = "brae-remote-" + id;
    physical_ = "bphys" + id;
    const std::string peer = "bpeer" + id;
    if (!ok("ip", {"netns", "add", tunNs_})) GTEST_SKIP() << "cannot create network namespaces";
    created_ = true;
    ASSERT_TRUE(ok("ip", {"netns", "add", remoteNs_}));
    ASSERT_TRUE(ok("ip", {"link", "add", physical_, "netns", tunNs_, "type", "veth", "peer", "name", peer, "netns",
                          remoteNs_}));
    const std::vector<std::vector<std::string>> tun_side{
        {"link", "set", "lo", "up"},
        {"addr", "add", "10.77.0.1/24", "dev", physical_},
        {"link", "set", physical_, "up"},
        {"route", "add", "default", "via", kRemoteAddress},
    };
    for (const auto& args : tun_side) {
      auto full = std::vector<std::string>{"-n", tunNs_};
      full.insert(full.end(), args.begin(), args.end());
      ASSERT_TRUE(ok("ip", full)) << args[0] << " " << args[1];
    }
    const std::vector<std::vector<std::string>> remote_side{
        {"link", "set", "lo", "up"},
        {"addr", "add", kRemoteAddress + "/24", "dev", peer},
        {"link", "set", peer, "up"},
    };
    for (const auto& args : remote_side) {
      auto full = std::vector<std::string>{"-n", remoteNs_};
      full.insert(full.end(), args.begin(), args.end());
      ASSERT_TRUE(ok("ip", full)) << args[0] << " " << args[1];
    }
  }
  void TearDown() override {
    if (!created_) return;
    ok("ip", {"netns", "del", tunNs_});
    ok("ip", {"netns", "del", remoteNs_});
  }

  std::string tunNs_;
  std::string remoteNs_;
  std::string physical_;
  bool created_ = false;
};

std::string udpRoundTrip(const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kRemoteAddress.c_str(), &to.sin_addr);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string answer(65536, '\0');
  const auto n = ::recv(fd, answer.data(), answer.size(), 0);
  ::close(fd);
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return answer;
}

std::string rules() {
  auto result = run("ip", {"rule", "show"});
  return result.ok() ? result->output : "";
}

TEST_F(TunNamespaces, UnmodifiedApplicationsReachTheRemoteThroughTheForwarder) {
  const RemoteServers remote(remoteNs_);
  ASSERT_TRUE(remote.ok());
  const InNamespace inside(tunNs_);
  ASSERT_TRUE(inside.entered());

  // The node side: a core with a SOCKS5 inbound whose outbound leaves by the physical interface.
  const auto config = json{{"log", {{"level", "error"}}},
                           {"inbounds", json::array({json{{"type", "socks"},
                                                          {"tag", "in"},
                                                          {"listen", "127.0.0.1"},
                                                          {"listen_port", 0}}})},
                           {"outbounds", json::array({json{{"type", "direct"},
                                                           {"tag", "out"},
                                                           {"bind_interface", physical_}}})}}
                          .dump();
  auto service = core::Core().NewService(config, std::make_shared<QuietHost>());
  ASSERT_TRUE(service.ok()) << service.error().Text();
  ASSERT_FALSE((*service)->Start());
  auto listener = entry::Listener::Listen(0);
  ASSERT_TRUE(listener.ok());
  ASSERT_FALSE((*listener)->SetUpstream(static_cast<core::Service&>(**service).InboundPort(0)));

  auto forwarder = Forwarder::Open((*listener)->Port(), {"192.0.2.0/24", "localhost"});
  ASSERT_TRUE(forwarder.ok()) << forwarder.error().Text();
  EXPECT_NE(rules().find("192.0.2.0/24"), std::string::npos);

  // The server is on the physical interface's own network: only the tunnel's rules send the
  // application there through the adapter.
  auto fetched = run("curl", {"-s", "--noproxy", "*", "-m", "15", "http://" + kRemoteAddress + ":" +
                                                                      std::to_string(kHttpPort) + "/"});
  ASSERT_TRUE(fetched.ok()) << fetched.error().Text();
  EXPECT_EQ(fetched->exit_code, 0);
  EXPECT_EQ(fetched->output, kBody);
  const auto counters = (*listener)->Take();
  EXPECT_GE(counters.Conns, 1) << "the flow went through the entry port";

  EXPECT_EQ(udpRoundTrip("ping"), "ping");
  // A datagram larger than the adapter's MTU arrives in fragments.
  const std::string large(3000, 'x');
  EXPECT_EQ(udpRoundTrip(large), large);

  // A port the remote does not serve: refused at once, through the tunnel.
  auto refused = run("curl", {"-s", "--noproxy", "*", "-m", "15", "http://" + kRemoteAddress + ":9/"});
  ASSERT_TRUE(refused.ok());
  EXPECT_NE(refused->exit_code, 0);

  EXPECT_FALSE((*forwarder)->Close());
  EXPECT_FALSE(ok("ip", {"link", "show", "Brae"})) << "the adapter is gone";
  EXPECT_EQ(rules().find("lookup 2022"), std::string::npos);
  EXPECT_EQ(rules().find("192.0.2.0/24"), std::string::npos);
  [[maybe_unused]] auto closed_listener = (*listener)->Close();
  [[maybe_unused]] auto closed_service = (*service)->Close();
}

}  // namespace
}  // namespace brae::tunfwd
