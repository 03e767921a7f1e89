// The forwarder on a real adapter, in network namespaces the test creates: an application in
// the adapter's namespace, with no proxy setting, reaches a server in another namespace
// through the entry port and a core whose outbound is bound to the physical interface.
// Needs root; skips without it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tunfwd/forwarder.h"
#include "tunfwd/netns_rig_test.h"

namespace brae::tunfwd {
namespace {

using namespace std::chrono_literals;
using testing::InNamespace;
using testing::kBypassedAddress;
using testing::kRemoteAddress;
using testing::kRemoteAddress6;
using testing::ok;
using testing::run;

constexpr int kHttpPort = 8080;
constexpr int kEchoPort = 7777;
const std::string kBody = "hello through the tunnel\n";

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
  // Every address of the namespace, IPv4 and IPv6.
  static int listenOn(int type, int port) {
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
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
      sockaddr_in6 from{};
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
    // Without root, namespaces or veth pairs there is nothing to test the adapter in.
    if (const auto why = ns_.Create(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::Namespaces ns_;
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

// curl with no proxy, whatever the environment says; the exit code and the body.
std::pair<int, std::string> fetch(const std::string& host) {
  auto result = run("curl", {"-s", "--noproxy", "*", "-m", "10", "http://" + host + ":" + std::to_string(kHttpPort) + "/"});
  if (!result.ok()) return {-1, result.error().Text()};
  return {result->exit_code, result->output};
}

std::string rules() {
  auto result = run("ip", {"rule", "show"});
  return result.ok() ? result->output : "";
}

TEST_F(TunNamespaces, UnmodifiedApplicationsReachTheRemoteThroughTheForwarder) {
  const RemoteServers remote(ns_.remote);
  ASSERT_TRUE(remote.ok());
  const InNamespace inside(ns_.tun);
  ASSERT_TRUE(inside.entered());

  testing::NodeSide node;
  ASSERT_EQ(node.Start(ns_.physical), "");
  auto& listener = *node.listener;

  ASSERT_EQ(fetch("[" + kRemoteAddress6 + "]"), std::make_pair(0, kBody)) << "IPv6 works without the tunnel";

  auto forwarder = Forwarder::Open(listener.Port(), {"10.78.0.0/24", "localhost"});
  ASSERT_TRUE(forwarder.ok()) << forwarder.error().Text();
  EXPECT_NE(rules().find("10.78.0.0/24"), std::string::npos);
  listener.Take();

  // The server is on the physical interface's own network: only the tunnel's rules send the
  // application there through the adapter.
  EXPECT_EQ(fetch(kRemoteAddress), std::make_pair(0, kBody));
  EXPECT_EQ(listener.Take().Conns, 1) << "the flow went through the entry port";

  EXPECT_EQ(fetch(kBypassedAddress), std::make_pair(0, kBody));
  EXPECT_EQ(listener.Take().Conns, 0) << "a bypassed prefix goes direct";

  EXPECT_EQ(udpRoundTrip("ping"), "ping");
  // A datagram larger than the adapter's MTU arrives in fragments.
  const std::string large(3000, 'x');
  EXPECT_EQ(udpRoundTrip(large), large);

  // IPv6 does not go around the tunnel: the connection is refused at once (curl: 7).
  EXPECT_EQ(fetch("[" + kRemoteAddress6 + "]").first, 7);
  // A port the remote does not serve: refused at once, through the tunnel.
  auto refused = run("curl", {"-s", "--noproxy", "*", "-m", "10", "http://" + kRemoteAddress + ":9/"});
  ASSERT_TRUE(refused.ok());
  EXPECT_NE(refused->exit_code, 0);
  EXPECT_NE(refused->exit_code, 28) << "not a timeout";

  EXPECT_FALSE((*forwarder)->Close());
  EXPECT_FALSE(ok("ip", {"link", "show", "Brae"})) << "the adapter is gone";
  EXPECT_EQ(rules().find("lookup 2022"), std::string::npos);
  EXPECT_EQ(rules().find("10.78.0.0/24"), std::string::npos);
  listener.Take();
  EXPECT_EQ(fetch(kRemoteAddress), std::make_pair(0, kBody));
  EXPECT_EQ(listener.Take().Conns, 0) << "direct again";
}

TEST_F(TunNamespaces, AFailedOpenLeavesNothingBehind) {
  const InNamespace inside(ns_.tun);
  ASSERT_TRUE(inside.entered());
  // Another link already has the adapter's name.
  ASSERT_TRUE(ok("ip", {"link", "add", "Brae", "type", "bridge"}));
  auto forwarder = Forwarder::Open(1080, {"10.78.0.0/24"});
  EXPECT_FALSE(forwarder.ok());
  EXPECT_EQ(rules().find("lookup 2022"), std::string::npos);
  EXPECT_EQ(rules().find("10.78.0.0/24"), std::string::npos);
  auto link = run("ip", {"-d", "link", "show", "Brae"});
  ASSERT_TRUE(link.ok());
  EXPECT_NE(link->output.find("bridge"), std::string::npos) << "the other link is left alone";
}

}  // namespace
}  // namespace brae::tunfwd
