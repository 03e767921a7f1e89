#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/service.h"
#include "core/test_specs.h"
#include "entry/io.h"
#include "entry/socks.h"
#include "nodedial/dialer.h"

namespace brae::core {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using entry::kNoThrow;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr auto kWait = 10s;

// Records the core's log lines.
class FakeHost final : public corehost::Host {
 public:
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  base::Error AutoDetectInterfaceControl(std::intptr_t) override { return {}; }
  void ClearDNSCache() override {}
  base::Error CloseDefaultInterfaceMonitor(corehost::InterfaceUpdateListener*) override {
    return {};
  }
  base::Result<int> FindConnectionOwner(int, const std::string&, int, const std::string&,
                                        int) override {
    return -1;
  }
  corehost::ifaceIter GetInterfaces() override { return {}; }
  bool IncludeAllNetworks() override { return false; }
  std::shared_ptr<corehost::DNSTransport> LocalDNSTransport() override { return nullptr; }
  base::Result<int> OpenTun(const corehost::TunOptions&) override { return -1; }
  base::Result<std::string> PackageNameByUid(int) override { return std::string(); }
  std::optional<corehost::WIFIState> ReadWIFIState() override { return std::nullopt; }
  base::Error SendNotification(const std::string&, const std::string&) override { return {}; }
  base::Error StartDefaultInterfaceMonitor(corehost::InterfaceUpdateListener*) override {
    return {};
  }
  corehost::stringIter SystemCertificates() override { return {}; }
  base::Result<int> UIDByPackageName(const std::string&) override { return -1; }
  bool UnderNetworkExtension() override { return false; }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  bool UseProcFS() override { return false; }
  void WriteLog(const std::string& message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The test's own side: echo servers and SOCKS clients on a thread of their own.
class Loopback {
 public:
  Loopback() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loopback() {
    io_.stop();
    thread_.join();
  }

  // Runs `op` on the loopback thread and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (future.wait_for(kWait) != std::future_status::ready) {
      // Waiting on would hang the whole run.
      std::fputs("loopback operation did not finish\n", stderr);
      std::abort();
    }
    return future.get();
  }

  // A TCP echo: everything read goes back; the client's end of sending ends the echo's.
  int TcpEcho() {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, entry::loopback(0));
    asio::co_spawn(io_, serveEcho(acceptor), asio::detached);
    return acceptor->local_endpoint().port();
  }

  int UdpEcho() {
    auto socket = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io_, udpEcho(socket), asio::detached);
    return socket->local_endpoint().port();
  }

  asio::io_context& io() { return io_; }

 private:
  static asio::awaitable<void> echo(tcp::socket socket) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
      if (wec) co_return;
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> serveEcho(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> udpEcho(std::shared_ptr<udp::socket> socket) {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      udp::endpoint sender;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), sender, kNoThrow);
      if (ec) co_return;
      co_await socket->async_send_to(asio::buffer(buffer.data(), n), sender, kNoThrow);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::string socksConfig(int port, std::string_view level = "debug",
                        const json& outbound = json{{"type", "direct"}, {"tag", "out"}}) {
  return json{{"log", {{"level", level}}},
              {"inbounds", json::array({json{{"type", "socks"},
                                             {"tag", "in"},
                                             {"listen", "127.0.0.1"},
                                             {"listen_port", port}}})},
              {"outbounds", json::array({outbound})}}
      .dump();
}

struct Started {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<nodedial::Service> service;
  int port = 0;
};

Started start(const std::string& config) {
  Started s;
  auto service = Core().NewService(config, s.host);
  EXPECT_TRUE(service.ok()) << service.error().Text();
  if (!service) return s;
  s.service = std::move(*service);
  const auto err = s.service->Start();
  EXPECT_FALSE(err) << err.Text();
  s.port = static_cast<Service&>(*s.service).InboundPort(0);
  return s;
}

// The echo exchange: bytes both ways, then the client's half-close comes back as the end.
asio::awaitable<std::string> echoThrough(int socksPort, std::string host, int echoPort) {
  auto dialed = co_await entry::dialStream(socksPort, host, static_cast<std::uint16_t>(echoPort),
                                           entry::Clock::now() + kWait);
  if (!dialed) co_return "dial: " + dialed.error().Text();
  tcp::socket& socket = *dialed;
  std::string first(5, '\0');
  co_await asio::async_write(socket, asio::buffer(std::string_view("hello")), kNoThrow);
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(first), kNoThrow);
  if (ec) co_return "read: " + ec.message();
  co_await asio::async_write(socket, asio::buffer(std::string_view(" world")), kNoThrow);
  socket.shutdown(tcp::socket::shutdown_send);
  std::string rest;
  auto [rec, m] = co_await asio::async_read(socket, asio::dynamic_buffer(rest), kNoThrow);
  if (rec != asio::error::eof) co_return "end: " + rec.message();
  co_return first + rest;
}

TEST(ServiceTest, CarriesTcpBothWaysWithHalfClose) {
  Loopback loop;
  const int echo = loop.TcpEcho();
  auto s = start(socksConfig(0));
  ASSERT_NE(s.port, 0);
  EXPECT_EQ(loop.Run(echoThrough(s.port, "127.0.0.1", echo)), "hello world");
  // A name is looked up by the direct outbound.
  EXPECT_EQ(loop.Run(echoThrough(s.port, "localhost", echo)), "hello world");
  EXPECT_FALSE(s.service->Close());
}

asio::awaitable<void> sendAll(tcp::socket& socket, const std::string& data) {
  co_await asio::async_write(socket, asio::buffer(data), kNoThrow);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> readAll(tcp::socket& socket, std::string& out) {
  co_await asio::async_read(socket, asio::dynamic_buffer(out), kNoThrow);
}

// Much more than one read's worth, written while the echo is read back.
asio::awaitable<std::string> bulkThrough(int socksPort, int echoPort, const std::string& data) {
  using namespace asio::experimental::awaitable_operators;
  auto dialed = co_await entry::dialStream(socksPort, "127.0.0.1",
                                           static_cast<std::uint16_t>(echoPort),
                                           entry::Clock::now() + kWait);
  if (!dialed) co_return "dial: " + dialed.error().Text();
  std::string back;
  co_await (sendAll(*dialed, data) && readAll(*dialed, back));
  co_return back;
}

TEST(ServiceTest, CarriesBulkData) {
  Loopback loop;
  const int echo = loop.TcpEcho();
  auto s = start(socksConfig(0));
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string back = loop.Run(bulkThrough(s.port, echo, data));
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

asio::awaitable<std::string> udpThrough(int socksPort, int echoPort) {
  auto association = co_await entry::associateFor(socksPort, entry::Clock::now() + kWait);
  if (!association) co_return "associate: " + association.error().Text();
  const entry::UdpAddr target{base::IP::V4(127, 0, 0, 1), static_cast<std::uint16_t>(echoPort)};
  std::string out;
  for (const std::string_view payload : {"ping", "pong!"}) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    auto sent = co_await association->WriteTo(bytes, target);
    if (!sent) co_return "write: " + sent.error().Text();
    std::array<std::uint8_t, 2048> buffer{};
    auto got = co_await entry::untilDeadline(association->ReadFrom(buffer),
                                             entry::Clock::now() + kWait);
    if (!got) co_return "read: timed out";
    if (!*got) co_return "read: " + got->error().Text();
    if ((*got)->from != target) co_return "from " + (*got)->from.String();
    out.append(reinterpret_cast<const char*>(buffer.data()), (*got)->size);
  }
  association->Close();
  co_return out;
}

TEST(ServiceTest, CarriesUdpThroughAssociate) {
  Loopback loop;
  const int echo = loop.UdpEcho();
  auto s = start(socksConfig(0));
  EXPECT_EQ(loop.Run(udpThrough(s.port, echo)), "pingpong!");
  EXPECT_FALSE(s.service->Close());
  EXPECT_TRUE(s.host->Has("DEBUG outbound/direct[out]: udp to 127.0.0.1:" + std::to_string(echo)));
}

bool portTaken(int port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
#ifndef _WIN32
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(entry::loopback(port), ec);
  return static_cast<bool>(ec);
}

TEST(ServiceTest, TakenPortFailsStartAndLeavesNothingRunning) {
  asio::io_context io;
  tcp::acceptor held(io, entry::loopback(0));
  const int taken = held.local_endpoint().port();
  // The first inbound starts, the second finds its port taken: the first must go again.
  json doc = json::parse(socksConfig(0));
  doc["inbounds"].push_back(
      json{{"type", "socks"}, {"tag", "second"}, {"listen", "127.0.0.1"}, {"listen_port", taken}});
  auto host = std::make_shared<FakeHost>();
  auto service = Core().NewService(doc.dump(), host);
  ASSERT_TRUE(service.ok());
  const auto err = (*service)->Start();
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text(), "core: inbounds[1]: listen tcp 127.0.0.1:" + std::to_string(taken) +
                            ": bind: address already in use");
  const int first = static_cast<Service&>(**service).InboundPort(0);
  ASSERT_NE(first, 0);
  EXPECT_FALSE(portTaken(first));
  EXPECT_TRUE(host->Has("ERROR core: inbounds[1]"));
  EXPECT_EQ((*service)->Start().Text(), "core: service is closed");
  EXPECT_FALSE((*service)->Close());
}

TEST(ServiceTest, CloseReleasesThePortAndEndsOpenFlows) {
  Loopback loop;
  const int echo = loop.TcpEcho();
  auto s = start(socksConfig(0));
  ASSERT_NE(s.port, 0);
  EXPECT_EQ(loop.Run(echoThrough(s.port, "127.0.0.1", echo)), "hello world");

  // A flow that is still open when the service closes.
  auto open = loop.Run([](int port, int target) -> asio::awaitable<std::optional<tcp::socket>> {
    auto dialed = co_await entry::dialStream(port, "127.0.0.1", static_cast<std::uint16_t>(target),
                                             entry::Clock::now() + kWait);
    if (!dialed) co_return std::nullopt;
    co_return std::move(*dialed);
  }(s.port, echo));
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(portTaken(s.port));

  EXPECT_FALSE(s.service->Close());
  EXPECT_FALSE(s.service->Close());  // a second close does nothing
  EXPECT_FALSE(portTaken(s.port));
  EXPECT_FALSE(s.host->Has("still open"));
  const auto ended = loop.Run([](tcp::socket& socket) -> asio::awaitable<std::error_code> {
    std::array<std::uint8_t, 16> buffer{};
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    co_return ec;
  }(*open));
  EXPECT_TRUE(ended);

  // The same port serves a new service at once.
  auto again = start(socksConfig(s.port));
  EXPECT_EQ(again.port, s.port);
  EXPECT_EQ(loop.Run(echoThrough(again.port, "127.0.0.1", echo)), "hello world");
}

TEST(ServiceTest, LogLinesReachTheHostByLevel) {
  Loopback loop;
  asio::io_context io;
  tcp::acceptor closed(io, entry::loopback(0));
  const int refused = closed.local_endpoint().port();
  closed.close();

  auto verbose = start(socksConfig(0, "info"));
  EXPECT_TRUE(verbose.host->Has("INFO inbound/socks[in]: listening on 127.0.0.1:" +
                                std::to_string(verbose.port)));
  const std::string failed = loop.Run(echoThrough(verbose.port, "127.0.0.1", refused));
  EXPECT_EQ(failed, "dial: entry: connect rejected: 1");
  EXPECT_TRUE(verbose.host->Has("WARN outbound/direct[out]: tcp to 127.0.0.1:" +
                                std::to_string(refused) + ": dial tcp 127.0.0.1:" +
                                std::to_string(refused) + ": connection refused"));
  EXPECT_FALSE(verbose.host->Has("DEBUG"));

  auto quiet = start(socksConfig(0, "error"));
  EXPECT_EQ(loop.Run(echoThrough(quiet.port, "127.0.0.1", refused)),
            "dial: entry: connect rejected: 1");
  EXPECT_TRUE(quiet.host->Lines().empty());
}

TEST(ServiceTest, BindInterfaceIsHonoured) {
  Loopback loop;
  const int echo = loop.TcpEcho();
  auto missing = start(socksConfig(0, "warn", {{"type", "direct"}, {"tag", "out"},
                                              {"bind_interface", "nosuchif0"}}));
  EXPECT_EQ(loop.Run(echoThrough(missing.port, "127.0.0.1", echo)),
            "dial: entry: connect rejected: 1");
  EXPECT_TRUE(missing.host->Has("bind_interface \"nosuchif0\": no such interface"));
#ifdef __linux__
  auto loopbackOnly = start(socksConfig(0, "warn", {{"type", "direct"}, {"tag", "out"},
                                                   {"bind_interface", "lo"}}));
  EXPECT_EQ(loop.Run(echoThrough(loopbackOnly.port, "127.0.0.1", echo)), "hello world");
#endif
}

TEST(ServiceTest, ANodeInstanceStartsAndReleasesItsPort) {
  // The node is not contacted before the first flow, so an unreachable one starts too.
  nodedial::Spec spec = testing::RealitySpec();
  {
    asio::io_context io;
    tcp::acceptor free(io, entry::loopback(0));
    spec.SocksPort = free.local_endpoint().port();
  }
  nodedial::Dialer dialer(std::make_shared<Core>(), {.workDir = ::testing::TempDir()});
  ASSERT_FALSE(dialer.Register(spec));
  auto conn = dialer.Dial(base::Context::Background(), {.node = "jp-2", .protocol = "reality"});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE(portTaken(spec.SocksPort));
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE(portTaken(spec.SocksPort));
}

}  // namespace
}  // namespace brae::core
