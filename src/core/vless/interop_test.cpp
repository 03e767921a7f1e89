// Our client against the reference VLESS Reality server, run as a server on 127.0.0.1.
// scripts/install-test-peers.sh installs it; without it these tests are skipped.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/vless/test_support.h"
#include "core/vless/vless.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace brae::core::vless {
namespace {

using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
constexpr const char* kUserId = "6a0f4b6c-5f0e-4b8e-9d43-0c2f1b8a7e11";

std::filesystem::path PeerBinary() {
  const char* dir = std::getenv("BRAE_TEST_PEERS");
  return std::filesystem::path(dir != nullptr ? dir : "/opt/brae-test-peers") / "bin" / "xray";
}

asio::awaitable<void> TcpEcho(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket)]() mutable -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(32768);
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
            if (n > 0) co_await asio::async_write(s, asio::buffer(buffer.data(), n), kNoThrow);
            if (rec) break;
          }
          std::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
        },
        asio::detached);
  }
}

asio::awaitable<void> UdpEcho(udp::socket& socket) {
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kNoThrow);
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, kNoThrow);
  }
}

// The reference server as a child process, ended when this goes.
class Peer {
 public:
  Peer(const nlohmann::json& config, const std::filesystem::path& dir) {
    const auto file = dir / "peer.json";
    std::ofstream(file) << config.dump(2);
    log_ = dir / "peer.log";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = log_.string();
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      dup2(fileno(stdout), fileno(stderr));
      const std::string binary = PeerBinary().string();
      const std::string config_path = file.string();
      execl(binary.c_str(), binary.c_str(), "run", "-c", config_path.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

asio::awaitable<bool> WaitForPort(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 300; ++attempt) {
    tcp::socket probe(executor);
    auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), port}, kNoThrow);
    if (!ec) co_return true;
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(kNoThrow);
  }
  co_return false;
}

class Interop : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(PeerBinary())) {
      GTEST_SKIP() << "reference VLESS server not installed at " << PeerBinary()
                   << " (run scripts/install-test-peers.sh)";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("brae-vless-interop-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  nlohmann::json PeerConfig(std::uint16_t port, std::uint16_t site_port) const {
    return {{"log", {{"loglevel", "warning"}}},
            {"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", port},
               {"protocol", "vless"},
               {"settings",
                {{"clients", {{{"id", kUserId}, {"flow", "xtls-rprx-vision"}}}},
                 {"decryption", "none"}}},
               {"streamSettings",
                {{"network", "tcp"},
                 {"security", "reality"},
                 {"realitySettings",
                  {{"dest", "127.0.0.1:" + std::to_string(site_port)},
                   {"serverNames", {"www.example.com"}},
                   {"privateKey", reality::EncodeKey(keys_.private_key)},
                   {"shortIds", {"0123abcd"}}}}}}}}},
            {"outbounds", {{{"protocol", "freedom"}}}}};
  }

  nlohmann::json ClientConfig(std::uint16_t port, const std::string& short_id) const {
    return {{"server", "127.0.0.1"},
            {"server_port", port},
            {"uuid", kUserId},
            {"flow", "xtls-rprx-vision"},
            {"tls",
             {{"enabled", true},
              {"server_name", "www.example.com"},
              {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
              {"reality",
               {{"enabled", true},
                {"public_key", reality::EncodeKey(keys_.public_key)},
                {"short_id", short_id}}}}}};
  }

  // Starts the peer in front of a fake site and runs `body` with a client for it.
  void WithPeer(const std::string& short_id,
                const std::function<asio::awaitable<void>(Outbound&, asio::io_context&)>& body) {
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      FakeSite site(io);
      const std::uint16_t port = FreePort();
      Peer peer(PeerConfig(port, site.port()), dir_);
      const bool up = co_await WaitForPort(port);
      EXPECT_TRUE(up) << peer.Log();
      if (!up) co_return;
      auto client = OutboundType().create(ClientConfig(port, short_id), {io.get_executor(), {}, {}});
      EXPECT_TRUE(client.ok());
      if (!client) co_return;
      co_await body(**client, io);
      if (HasFailure()) ADD_FAILURE() << "peer log:\n" << peer.Log();
    });
  }

  X25519Pair keys_ = X25519Generate();
  std::filesystem::path dir_;
};

TEST_F(Interop, VisionTcpEchoes) {
  WithPeer("0123abcd", [](Outbound& client, asio::io_context& io) -> asio::awaitable<void> {
    tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, TcpEcho(echo), asio::detached);
    const Address target{"127.0.0.1", echo.local_endpoint().port()};
    auto stream = co_await client.DialStream(target);
    EXPECT_TRUE(stream.ok()) << (stream ? "" : stream.error().Text());
    if (!stream) co_return;
    const Bytes data = RandomBytes(1 << 20);
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await (*stream)->WriteAll(data)).ok());
      EXPECT_TRUE((co_await (*stream)->CloseWrite()).ok());
    };
    auto reader = [&]() -> asio::awaitable<Bytes> {
      Bytes all;
      std::vector<std::uint8_t> buffer(32768);
      for (;;) {
        auto n = co_await (*stream)->ReadSome(buffer);
        if (!n) {
          EXPECT_TRUE(n.error().SameAs(ErrEOF)) << n.error().Text();
          co_return all;
        }
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    const Bytes echoed = co_await (writer() && reader());
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
  });
}

TEST_F(Interop, UdpEchoes) {
  WithPeer("0123abcd", [](Outbound& client, asio::io_context& io) -> asio::awaitable<void> {
    udp::socket echo(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, UdpEcho(echo), asio::detached);
    const Address target{"127.0.0.1", echo.local_endpoint().port()};
    auto conn = co_await client.DialPacket(target);
    EXPECT_TRUE(conn.ok()) << (conn ? "" : conn.error().Text());
    if (!conn) co_return;
    for (int i = 0; i < 3; ++i) {
      const Bytes payload = RandomBytes(100 + static_cast<std::size_t>(i) * 500);
      EXPECT_TRUE((co_await (*conn)->WriteTo(payload, target)).ok());
      std::vector<std::uint8_t> buffer(65535);
      auto packet = co_await (*conn)->ReadFrom(buffer);
      EXPECT_TRUE(packet.ok()) << (packet ? "" : packet.error().Text());
      if (!packet) co_return;
      EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(packet->size)) == payload);
    }
  });
}

TEST_F(Interop, WrongShortIdIsRefused) {
  WithPeer("0123abce", [](Outbound& client, asio::io_context&) -> asio::awaitable<void> {
    const Address target{"127.0.0.1", 9};
    auto stream = co_await client.DialStream(target);
    EXPECT_FALSE(stream.ok());
    if (!stream) {
      EXPECT_NE(stream.error().Text().find("reality:"), std::string::npos) << stream.error().Text();
    }
  });
}

}  // namespace
}  // namespace brae::core::vless

#endif  // _WIN32
