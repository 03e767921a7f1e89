// Our client against the reference VLESS Reality server, run as a server on 127.0.0.1 in front
// of `openssl s_server`. scripts/install-test-peers.sh installs it; without it (or without the
// openssl command) these tests are skipped. That server takes several seconds over each
// handshake on loopback, so each test takes about ten.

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

// A child process, ended when this goes; its output goes to `log`.
class Child {
 public:
  Child(std::vector<std::string> argv, std::filesystem::path log) : log_(std::move(log)) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(log_.string().c_str(), "w", stdout);
      (void)out;
      dup2(fileno(stdout), fileno(stderr));
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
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
    // The site behind the server: a stock TLS 1.3 server with an ordinary certificate.
    const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                  "-subj /CN=www.example.com -keyout '" + (dir_ / "key.pem").string() +
                                  "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) {
      GTEST_SKIP() << "the openssl command is needed to play the site behind the server";
    }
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
      const std::uint16_t site_port = FreePort();
      Child site({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(site_port),
                  "-cert", (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(),
                  "-tls1_3", "-www", "-quiet"},
                 dir_ / "site.log");
      EXPECT_TRUE(co_await WaitForPort(site_port)) << site.Log();
      const std::uint16_t port = FreePort();
      const auto config_file = dir_ / "peer.json";
      std::ofstream(config_file) << PeerConfig(port, site_port).dump(2);
      Child peer({PeerBinary().string(), "run", "-c", config_file.string()}, dir_ / "peer.log");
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
