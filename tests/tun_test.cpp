// The whole program in TUN mode, in network namespaces the test makes:
//   "machine": the program with -tun and the applications (plain curl, a UDP socket); its
//              physical interface (a veth, the default route) leads to the remote side;
//   "service": the sandbox and its real nodes; what the nodes send out leaves by the service's
//              own link to the remote side;
//   "remote":  a web site, a UDP echo and the public resolver the adapter names, plus a resolver
//              on the machine's local network, as home routers have.
// The program reaches the sandbox on the machine's loopback, which the test bridges to the
// service's loopback. An unmodified application fetches a page by name: the lookup and the page
// both arrive from the node's side, the local resolver hears nothing, and nothing of the
// machine's own crosses its physical link while the tunnel is up, apart from a bypassed network.
// Stopping removes the adapter and its rules. Needs root; skips without it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "child_process.h"
#include "netns_util.h"
#include "program_control.h"

namespace fs = std::filesystem;
using brae::testing::ChildProcess;
using brae::testing::ControlPost;
using brae::testing::Address;
using brae::testing::Fd;
using brae::testing::InNamespace;
using brae::testing::Ip;
using brae::testing::IpPath;
using brae::testing::WaitForState;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 30s;
constexpr const char* kMachineAddress = "10.77.0.1";
constexpr const char* kLanRouter = "10.77.0.2";       // a bypassed network: the local one
constexpr const char* kNodeSide = "10.79.0.1";        // where the nodes' traffic comes from
constexpr const char* kSiteAddress = "203.0.113.10";  // through the tunnel
constexpr const char* kPublicResolver = "1.1.1.1";    // the adapter's first resolver
constexpr const char* kSiteName = "site.brae.test";
constexpr int kEchoPort = 7;
constexpr int kDnsPort = 53;
constexpr int kNodePort = 8443;

std::string IpOutput(const std::vector<std::string>& args) {
  ChildProcess child(IpPath(), args);
  std::string text;
  while (auto line = child.ReadLine(kBound)) text += *line + "\n";
  child.Wait(kBound);
  return text;
}

std::string AddressText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// A socket of `type` made in namespace `ns`, bound to `address`:`port` (port 0: unbound).
Fd SocketIn(const std::string& ns, int type, const std::string& address = "", int port = 0) {
  const InNamespace inside(ns);
  if (!inside.entered()) return Fd();
  Fd sock(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (port != 0) {
    const int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto addr = Address(address, port);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  }
  return sock;
}

// Threads that run until the owner stops them; each checks `stopping` at least every 100 ms.
// Workers may start more workers.
class Workers {
 public:
  ~Workers() { Stop(); }
  void Go(std::function<void(const std::atomic<bool>&)> work) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    threads_.emplace_back([this, work = std::move(work)] { work(stopping_); });
  }
  void Stop() {
    stopping_ = true;
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(mu_);
        running.swap(threads_);
      }
      if (running.empty()) return;
      for (auto& thread : running) thread.join();
    }
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

// Carries TCP connections and UDP datagrams that reach an address of the machine's loopback
// on to the same address of the service's loopback.
class LoopbackBridge {
 public:
  LoopbackBridge(std::string machine, std::string service) : machine_(std::move(machine)), service_(std::move(service)) {}

  bool Tcp(const std::string& address, int port) {
    auto listener = std::make_shared<Fd>(SocketIn(machine_, SOCK_STREAM, address, port));
    if (listener->get() < 0 || ::listen(listener->get(), 64) != 0) return false;
    workers_.Go([this, listener, address, port](const std::atomic<bool>& stopping) {
      while (!stopping) {
        if (!Readable(listener->get())) continue;
        auto accepted = std::make_shared<Fd>(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto upstream = std::make_shared<Fd>(SocketIn(service_, SOCK_STREAM));
        const auto to = Address(address, port);
        if (accepted->get() < 0 ||
            ::connect(upstream->get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          continue;
        }
        workers_.Go([accepted, upstream](const std::atomic<bool>& stop) { Pump(accepted->get(), upstream->get(), stop); });
      }
    });
    return true;
  }

  bool Udp(const std::string& address, int port) {
    auto front = std::make_shared<Fd>(SocketIn(machine_, SOCK_DGRAM, address, port));
    if (front->get() < 0) return false;
    workers_.Go([this, front, address, port](const std::atomic<bool>& stopping) {
      // One socket towards the service per sender, so that replies find their way back.
      std::map<std::pair<std::uint32_t, std::uint16_t>, std::pair<Fd, sockaddr_in>> senders;
      std::vector<std::uint8_t> buffer(65536);
      while (!stopping) {
        std::vector<pollfd> fds{{front->get(), POLLIN, 0}};
        std::vector<const std::pair<Fd, sockaddr_in>*> polled;
        for (const auto& [key, sender] : senders) {
          fds.push_back({sender.first.get(), POLLIN, 0});
          polled.push_back(&sender);
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
          sockaddr_in from{};
          socklen_t size = sizeof from;
          const auto n = ::recvfrom(front->get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
          const std::pair key{from.sin_addr.s_addr, from.sin_port};
          if (n >= 0 && !senders.contains(key)) {
            Fd towards = SocketIn(service_, SOCK_DGRAM);
            const auto to = Address(address, port);
            ::connect(towards.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
            senders.emplace(key, std::pair{std::move(towards), from});
          }
          if (n >= 0) ::send(senders.at(key).first.get(), buffer.data(), static_cast<std::size_t>(n), 0);
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
          if (!(fds[i + 1].revents & POLLIN)) continue;
          const auto& [towards, sender] = *polled[i];
          const auto n = ::recv(towards.get(), buffer.data(), buffer.size(), 0);
          if (n >= 0) {
            ::sendto(front->get(), buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&sender),
                     sizeof sender);
          }
        }
      }
    });
    return true;
  }

 private:
  static void Pump(int a, int b, const std::atomic<bool>& stopping) {
    std::vector<char> buffer(65536);
    bool aOpen = true;
    bool bOpen = true;
    while (!stopping && (aOpen || bOpen)) {
      pollfd fds[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0}, {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        const auto n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          if (n < 0) return;
          ::shutdown(to, SHUT_WR);
          (i == 0 ? aOpen : bOpen) = false;
        } else if (::send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          return;
        }
      }
    }
  }

  std::string machine_;
  std::string service_;
  Workers workers_;
};

// What the remote side heard, by sender.
class Heard {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    seen_.push_back(what);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::vector<std::string> Since(std::size_t mark) {
    std::lock_guard lock(mu_);
    return {seen_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, seen_.size())), seen_.end()};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A DNS answer to `query`: `name` has `address`; every other question has no records.
std::string Answer(const std::string& query, const std::string& name, const std::string& address) {
  if (query.size() < 12) return {};
  std::size_t at = 12;
  std::string asked;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<std::uint8_t>(query[at]);
    if (at + 1 + length > query.size()) return {};
    asked += (asked.empty() ? "" : ".") + query.substr(at + 1, length);
    at += 1 + length;
  }
  if (at + 5 > query.size()) return {};
  const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
  const bool found = typeA && asked == name;
  std::string reply = query.substr(0, 2) + std::string("\x81\x80\x00\x01\x00", 5) + char(found ? 1 : 0) + std::string(4, '\0');
  reply += query.substr(12, at + 5 - 12);
  if (found) {
    in_addr addr{};
    ::inet_pton(AF_INET, address.c_str(), &addr);
    reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    reply.append(reinterpret_cast<const char*>(&addr), 4);
  }
  return reply;
}

// UDP servers of the remote side: each datagram is recorded with its sender and answered by
// `reply` (nothing when it returns empty).
void ServeUdp(Workers& workers, std::shared_ptr<Fd> sock, Heard& heard, std::function<std::string(const std::string&)> reply) {
  workers.Go([sock, &heard, reply = std::move(reply)](const std::atomic<bool>& stopping) {
    std::vector<char> buffer(65536);
    while (!stopping) {
      if (!Readable(sock->get())) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto n = ::recvfrom(sock->get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      heard.Add(AddressText(from));
      const auto answer = reply(std::string(buffer.data(), static_cast<std::size_t>(n)));
      if (!answer.empty()) ::sendto(sock->get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });
}

// The frames the remote end of the machine's physical link receives, as "protocol source >
// destination:port" (IPv4) or "ipv6 next header N"; the link's own chatter (ARP, IGMP,
// neighbour discovery and multicast listener reports) is left out.
void Capture(Workers& workers, std::shared_ptr<Fd> sock, Heard& frames) {
  workers.Go([sock, &frames](const std::atomic<bool>& stopping) {
    std::vector<std::uint8_t> packet(65536);
    while (!stopping) {
      if (!Readable(sock->get())) continue;
      sockaddr_ll from{};
      socklen_t size = sizeof from;
      const auto n = ::recvfrom(sock->get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const auto protocol = ntohs(from.sll_protocol);
      if (protocol == ETH_P_IP && n >= 20) {
        sockaddr_in src{};
        sockaddr_in dst{};
        std::memcpy(&src.sin_addr, &packet[12], 4);
        std::memcpy(&dst.sin_addr, &packet[16], 4);
        const std::size_t header = (packet[0] & 0x0f) * 4u;
        const int proto = packet[9];
        if (proto == IPPROTO_IGMP) continue;
        std::string what = (proto == IPPROTO_TCP ? "tcp " : proto == IPPROTO_UDP ? "udp " : "ip" + std::to_string(proto) + " ") +
                           AddressText(src) + " > " + AddressText(dst);
        if ((proto == IPPROTO_TCP || proto == IPPROTO_UDP) && static_cast<std::size_t>(n) >= header + 4) {
          what += ":" + std::to_string((packet[header + 2] << 8) | packet[header + 3]);
        }
        frames.Add(what);
      } else if (protocol == ETH_P_IPV6 && n >= 40 && packet[6] != IPPROTO_ICMPV6 && packet[6] != IPPROTO_HOPOPTS) {
        frames.Add("ipv6 next header " + std::to_string(packet[6]));
      }
    }
  });
}

class TunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    const std::string id = std::to_string(::getpid() % 100000);
    machine_ = "brae-tm-" + id;
    service_ = "brae-ts-" + id;
    remote_ = "brae-tr-" + id;
    for (const auto* ns : {&machine_, &service_, &remote_}) {
      if (!Ip({"netns", "add", *ns})) GTEST_SKIP() << "cannot create network namespaces";
      made_.push_back(*ns);
    }
    const std::vector<std::vector<std::string>> steps{
        {"link", "add", "phys0", "netns", machine_, "type", "veth", "peer", "name", "lan0", "netns", remote_},
        {"link", "add", "svc0", "netns", service_, "type", "veth", "peer", "name", "up0", "netns", remote_},
        {"-n", machine_, "link", "set", "lo", "up"},
        {"-n", machine_, "addr", "add", std::string(kMachineAddress) + "/24", "dev", "phys0"},
        {"-n", machine_, "-6", "addr", "add", "fd77::1/64", "dev", "phys0", "nodad"},
        {"-n", machine_, "link", "set", "phys0", "up"},
        {"-n", machine_, "route", "add", "default", "via", kLanRouter},
        {"-n", machine_, "-6", "route", "add", "default", "via", "fd77::2"},
        {"-n", service_, "link", "set", "lo", "up"},
        {"-n", service_, "addr", "add", std::string(kNodeSide) + "/24", "dev", "svc0"},
        {"-n", service_, "link", "set", "svc0", "up"},
        {"-n", service_, "route", "add", "default", "via", "10.79.0.2"},
        {"-n", remote_, "link", "set", "lo", "up"},
        {"-n", remote_, "addr", "add", std::string(kLanRouter) + "/24", "dev", "lan0"},
        {"-n", remote_, "-6", "addr", "add", "fd77::2/64", "dev", "lan0", "nodad"},
        {"-n", remote_, "link", "set", "lan0", "up"},
        {"-n", remote_, "addr", "add", "10.79.0.2/24", "dev", "up0"},
        {"-n", remote_, "link", "set", "up0", "up"},
        {"-n", remote_, "addr", "add", std::string(kSiteAddress) + "/32", "dev", "lo"},
        {"-n", remote_, "addr", "add", std::string(kPublicResolver) + "/32", "dev", "lo"},
    };
    for (const auto& step : steps) ASSERT_TRUE(Ip(step)) << step[0] << " " << step[1] << " " << step[2];

    // Applications in the machine ask the local network's resolver, as most homes do.
    resolvConf_ = fs::path("/etc/netns") / machine_;
    fs::create_directories(resolvConf_);
    std::ofstream(resolvConf_ / "resolv.conf") << "nameserver " << kLanRouter << "\n";

    dir_ = fs::temp_directory_path() / ("brae-tun-" + id);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / ".config");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink("/usr/bin/gsettings", dir_ / "bin" / "gsettings");
    fs::create_symlink(IpPath(), dir_ / "bin" / "ip");  // the adapter's routes are set with it
  }

  void TearDown() override {
    brae_.reset();
    sandbox_.reset();
    if (site_) site_->stop();
    workers_.reset();
    site_.reset();
    if (!resolvConf_.empty()) fs::remove_all(resolvConf_);
    if (!dir_.empty()) fs::remove_all(dir_);
    for (const auto& ns : made_) Ip({"netns", "del", ns});
  }

  std::map<std::string, std::string> Env() const { return brae::testing::ProgramEnv(dir_); }

  // The remote side's servers, and the capture of what reaches it from the machine.
  void StartRemote() {
    const InNamespace inside(remote_);
    ASSERT_TRUE(inside.entered());
    site_ = std::make_unique<httplib::Server>();
    site_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      pages_.Add(req.remote_addr);
      res.set_content("through the node", "text/plain");
    });
    ASSERT_TRUE(site_->bind_to_port("0.0.0.0", 80));
    workers_ = std::make_unique<Workers>();
    workers_->Go([this](const std::atomic<bool>&) { site_->listen_after_bind(); });
    auto echo = std::make_shared<Fd>(SocketIn(remote_, SOCK_DGRAM, kSiteAddress, kEchoPort));
    auto resolver = std::make_shared<Fd>(SocketIn(remote_, SOCK_DGRAM, kPublicResolver, kDnsPort));
    auto lan = std::make_shared<Fd>(SocketIn(remote_, SOCK_DGRAM, kLanRouter, kDnsPort));
    auto capture = std::make_shared<Fd>(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    ASSERT_GE(echo->get(), 0);
    ASSERT_GE(resolver->get(), 0);
    ASSERT_GE(lan->get(), 0);
    ASSERT_GE(capture->get(), 0);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = static_cast<int>(::if_nametoindex("lan0"));
    ASSERT_EQ(::bind(capture->get(), reinterpret_cast<const sockaddr*>(&link), sizeof link), 0);
    ServeUdp(*workers_, echo, echoes_, [](const std::string& datagram) { return datagram; });
    ServeUdp(*workers_, resolver, lookups_, [](const std::string& query) { return Answer(query, kSiteName, kSiteAddress); });
    // Were the local resolver asked, it would send the application elsewhere.
    ServeUdp(*workers_, lan, lanLookups_, [](const std::string& query) { return Answer(query, kSiteName, "10.77.0.99"); });
    Capture(*workers_, capture, frames_);
    while (!site_->is_running()) std::this_thread::sleep_for(1ms);
  }

  // The sandbox in its namespace, reached from the machine's loopback.
  void StartSandbox() {
    {
      const InNamespace inside(service_);
      ASSERT_TRUE(inside.entered());
      sandbox_ = std::make_unique<ChildProcess>(
          BRAE_SANDBOX,
          std::vector<std::string>{"-keys", BRAE_SANDBOX_KEYS, "-policy-key", BRAE_SANDBOX_KEYS "/policy-signing.pem"},
          Env());
    }
    const auto announced = sandbox_->ReadLine(kBound);
    ASSERT_TRUE(announced && announced->starts_with("api: ")) << sandbox_->Stderr();
    origin_ = announced->substr(5);
    bridge_ = std::make_unique<LoopbackBridge>(machine_, service_);
    ASSERT_TRUE(bridge_->Tcp("127.0.0.1", std::stoi(origin_.substr(origin_.rfind(':') + 1))));
    ASSERT_TRUE(bridge_->Tcp("127.0.0.5", kNodePort));  // Reality
    for (const char* seed : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      ASSERT_TRUE(bridge_->Udp(seed, kNodePort));  // Hysteria2
    }
  }

  // Runs curl in the machine with its resolver configuration; the exit status and the body.
  std::pair<int, std::string> Curl(const std::string& url) {
    ChildProcess curl(IpPath(), {"netns", "exec", machine_, "curl", "-s", "--noproxy", "*", "-m", "20", "-w", "\\n", url});
    std::string body;
    while (auto line = curl.ReadLine(kBound)) body += *line;
    return {curl.Wait(kBound).value_or(-1), body};
  }

  std::vector<std::string> made_;
  std::string machine_;
  std::string service_;
  std::string remote_;
  fs::path resolvConf_;
  fs::path dir_;
  std::string origin_;
  Heard pages_;
  Heard echoes_;
  Heard lookups_;
  Heard lanLookups_;
  Heard frames_;
  std::unique_ptr<httplib::Server> site_;
  std::unique_ptr<LoopbackBridge> bridge_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<ChildProcess> brae_;
  std::unique_ptr<Workers> workers_;  // stopped first: the site's thread ends with it
};

TEST_F(TunProgramTest, UnmodifiedApplicationsGoThroughARealNodeWithoutLeaks) {
  ASSERT_NO_FATAL_FAILURE(StartRemote());
  ASSERT_NO_FATAL_FAILURE(StartSandbox());
  const InNamespace inside(machine_);
  ASSERT_TRUE(inside.entered());

  brae_ = std::make_unique<ChildProcess>(BRAE_BINARY, std::vector<std::string>{"-window=false", "-tun", "-api", origin_}, Env());
  ASSERT_EQ(brae_->ReadLine(kBound), "http://127.0.0.1:19731") << brae_->Stderr();
  const auto guest = WaitForState([](const nlohmann::json& s) { return s["account"].value("guest", false); });
  ASSERT_TRUE(guest["account"].value("guest", false)) << guest.dump() << brae_->Stderr();
  const auto connected = ControlPost("/api/connect", nlohmann::json::object());
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << brae_->Stderr() << sandbox_->Stderr();
  ASSERT_TRUE(Ip({"link", "show", "Brae"})) << "the adapter is up" << brae_->Stderr();
  EXPECT_EQ(brae::testing::GSettings({"get", "org.gnome.system.proxy", "mode"}, Env()), "'none'")
      << "the system proxy is left alone";

  // From here on nothing of the machine's own may cross its physical link.
  const auto framesBefore = frames_.Count();
  const auto pagesBefore = pages_.Count();
  EXPECT_EQ(Curl(std::string("http://") + kSiteName + "/"), std::make_pair(0, std::string("through the node")))
      << brae_->Stderr();
  EXPECT_EQ(pages_.Since(pagesBefore), std::vector<std::string>{kNodeSide}) << "the page came through the node";
  const auto lookups = lookups_.All();
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(std::set<std::string>(lookups.begin(), lookups.end()), std::set<std::string>{kNodeSide})
      << "the lookups went to the adapter's resolver through the node";
  EXPECT_TRUE(lanLookups_.All().empty()) << "the local resolver heard nothing";

  {
    const Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval bound{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto to = Address(kSiteAddress, kEchoPort);
    ::sendto(udp.get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char answer[16] = {};
    EXPECT_EQ(::recv(udp.get(), answer, sizeof answer, 0), 4);
    EXPECT_EQ(std::string(answer), "ping");
    EXPECT_EQ(echoes_.All(), std::vector<std::string>{kNodeSide});
  }
  // IPv6 does not go around the tunnel: refused at once (curl: 7).
  EXPECT_EQ(Curl("http://[fd77::2]/").first, 7);
  EXPECT_EQ(frames_.Since(framesBefore), std::vector<std::string>{}) << "nothing left by the physical link";

  // The local network is bypassed: straight over the link.
  EXPECT_EQ(Curl(std::string("http://") + kLanRouter + "/").first, 0);
  EXPECT_EQ(pages_.All().back(), kMachineAddress);

  const auto stopped = ControlPost("/api/disconnect", nlohmann::json::object());
  EXPECT_EQ(stopped.value("ok", false), true) << stopped.dump();
  EXPECT_FALSE(Ip({"link", "show", "Brae"})) << "the adapter is gone";
  EXPECT_EQ(IpOutput({"rule", "list"}).find("lookup 2022"), std::string::npos);
  EXPECT_EQ(IpOutput({"-6", "rule", "list"}).find("lookup 2022"), std::string::npos);
  EXPECT_EQ(Curl(std::string("http://") + kSiteAddress + "/").first, 0);
  EXPECT_EQ(pages_.All().back(), kMachineAddress) << "direct again";
}

}  // namespace
