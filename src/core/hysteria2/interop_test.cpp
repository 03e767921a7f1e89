// Our client against the protocols' reference implementation serving Hysteria 2 (installed by
// scripts/install-test-peers.sh), run as a server on 127.0.0.1 only. Skips without it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "base/io_runtime.h"
#include "core/hysteria2/hysteria2.h"
#include "nodedial/test_certs.h"

namespace brae::core::hysteria2 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr char kPassword[] = "interop password";

fs::path referenceServer() {
  if (const char* peers = std::getenv("BRAE_TEST_PEERS")) return fs::path(peers) / "bin/xray";
  return fs::path("/opt/brae-test-peers/bin/xray");
}

std::uint16_t freeUdpPort() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op, std::chrono::seconds bound = 30s) {
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = asio::co_spawn(io, boxed(std::move(op)), asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    std::abort();
  }
  return std::move(*future.get());
}

asio::awaitable<void> tcpEcho(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), [](tcp::socket s) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
        if (rec) co_return;
        auto [wec, m] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), kNoThrow);
        if (wec) co_return;
      }
    }(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> udpEcho(udp::socket& socket) {
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, kNoThrow);
  }
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(referenceServer())) {
      GTEST_SKIP() << "the reference Hysteria2 server is not installed at "
                   << referenceServer() << " (scripts/install-test-peers.sh installs it)";
    }
    dir_ = fs::temp_directory_path() / ("brae-hy2-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    certificate_ = nodedial::testing::MakeCert({.cn = "node.example", .alt = {"DNS:node.example"}});
    std::ofstream(dir_ / "cert.pem") << certificate_;
    std::ofstream(dir_ / "key.pem") << nodedial::testing::MakeKeyPEM();
    port_ = freeUdpPort();
    asio::co_spawn(runtime_.context(), tcpEcho(tcp_), asio::detached);
    asio::co_spawn(runtime_.context(), udpEcho(udp_), asio::detached);
  }

  void TearDown() override {
    if (outbound_) outbound_->Close();
    stopServer();
    std::error_code ignored;
    tcp_.close(ignored);
    udp_.close(ignored);
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void startServer(const std::string& obfs = "") {
    // Its clients are listed under "clients"; "users" would be ignored without a word.
    json stream{{"network", "hysteria"},
                {"security", "tls"},
                {"tlsSettings",
                 {{"alpn", {"h3"}},
                  {"certificates",
                   {{{"certificateFile", (dir_ / "cert.pem").string()},
                     {"keyFile", (dir_ / "key.pem").string()}}}}}},
                {"hysteriaSettings", {{"version", 2}}}};
    if (!obfs.empty()) {
      stream["finalmask"] = {
          {"udp", {{{"type", "salamander"}, {"settings", {{"password", obfs}}}}}}};
    }
    const json config{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "hysteria"},
           {"settings", {{"version", 2}, {"clients", {{{"auth", kPassword}}}}}},
           {"streamSettings", stream}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir_ / "server.json") << config.dump(2);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string program = referenceServer().string();
      const std::string file = (dir_ / "server.json").string();
      const std::string log = (dir_ / "server.log").string();
      if (std::freopen(log.c_str(), "w", stdout) != nullptr) ::dup2(::fileno(stdout), 2);
      ::execl(program.c_str(), program.c_str(), "run", "-c", file.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  std::string serverLog() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void stopServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void startClient(const std::string& password, const std::string& obfs = "") {
    json config{{"type", "hysteria2"},
                {"server", "127.0.0.1"},
                {"server_port", port_},
                {"password", password},
                {"tls",
                 {{"enabled", true},
                  {"server_name", "node.example"},
                  {"alpn", {"h3"}},
                  {"certificate", {certificate_}}}}};
    if (!obfs.empty()) config["obfs"] = {{"type", "salamander"}, {"password", obfs}};
    auto outbound = OutboundType().create(config, Environment{runtime_.context().get_executor(), nullptr, ""});
    ASSERT_TRUE(outbound) << outbound.error().Text();
    outbound_ = std::move(*outbound);
  }

  // The reference server needs a moment to listen; dial until it answers.
  base::Result<std::unique_ptr<Stream>> dialEcho() {
    const Address target{"127.0.0.1", tcp_.local_endpoint().port()};
    base::Result<std::unique_ptr<Stream>> result = base::Error("not tried");
    for (int attempt = 0; attempt < 20; ++attempt) {
      result = run(runtime_.context(), outbound_->DialStream(target));
      if (result || result.error().Text().find("authentication") != std::string::npos) break;
      std::this_thread::sleep_for(250ms);
    }
    return result;
  }

  void expectTcpEcho() {
    auto stream = dialEcho();
    ASSERT_TRUE(stream) << stream.error().Text();
    std::vector<std::uint8_t> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_FALSE(run(runtime_.context(), (*stream)->WriteAll(data)));
    std::vector<std::uint8_t> back, buffer(65536);
    while (back.size() < data.size()) {
      auto n = run(runtime_.context(), (*stream)->ReadSome(buffer));
      ASSERT_TRUE(n) << n.error().Text();
      back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(back == data);
  }

  base::IoRuntime runtime_{2};
  tcp::acceptor tcp_{runtime_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket udp_{runtime_.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  fs::path dir_;
  std::string certificate_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<Outbound> outbound_;
};

TEST_F(InteropTest, TcpThroughTheReferenceServer) {
  startServer();
  startClient(kPassword);
  expectTcpEcho();
}

TEST_F(InteropTest, UdpThroughTheReferenceServer) {
  startServer();
  startClient(kPassword);
  ASSERT_TRUE(dialEcho());  // the server is up
  const Address target{"127.0.0.1", udp_.local_endpoint().port()};
  auto conn = run(runtime_.context(), outbound_->DialPacket(target));
  ASSERT_TRUE(conn) << conn.error().Text();
  // Sizes that travel in one datagram each way. Larger messages are split into fragments, and
  // this peer delivers none of them: it reassembles ours wrongly, and of its own it sends only
  // the last fragment; the others never leave it (nothing of their size reaches our socket).
  for (const std::size_t size : {std::size_t{64}, std::size_t{1100}}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      ASSERT_FALSE(run(runtime_.context(), (*conn)->WriteTo(payload, target)));
      std::vector<std::uint8_t> buffer(65536);
      auto read = [&]() -> asio::awaitable<std::optional<base::Result<PacketConn::Packet>>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
        auto raced = co_await ((*conn)->ReadFrom(buffer) || timer.async_wait(asio::use_awaitable));
        if (raced.index() != 0) co_return std::nullopt;
        co_return std::get<0>(std::move(raced));
      };
      auto packet = run(runtime_.context(), read());
      if (!packet) continue;
      ASSERT_TRUE(*packet) << packet->error().Text();
      ASSERT_EQ((**packet).size, size);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
      echoed = true;
    }
    EXPECT_TRUE(echoed) << size;
  }
}

TEST_F(InteropTest, TheReferenceServerRefusesAWrongPassword) {
  startServer();
  startClient("not the password");
  auto stream = dialEcho();
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().Text().find("hysteria2: authentication failed"), std::string::npos)
      << stream.error().Text();
}

TEST_F(InteropTest, ObfuscatedThroughTheReferenceServer) {
  startServer("interop mask");
  startClient(kPassword, "interop mask");
  expectTcpEcho();
}

}  // namespace
}  // namespace brae::core::hysteria2
