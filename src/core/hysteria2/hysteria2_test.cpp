// Our client against our server on loopback, with a handler that echoes.

#include "core/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/io_runtime.h"
#include "nodedial/test_certs.h"

namespace brae::core::hysteria2 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
constexpr char kPassword[] = "correct horse";
constexpr char kServerName[] = "node.example";

// Echoes streams and datagrams; a stream to port 9 is closed unused, as if unreachable.
class EchoHandler final : public Handler {
 public:
  asio::awaitable<void> HandleStream(std::unique_ptr<Stream> client, Address to) override {
    if (to.port == 9) {
      client->Close();
      co_return;
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto n = co_await client->ReadSome(buffer);
      if (!n) break;
      if (co_await client->WriteAll(std::span(buffer.data(), *n))) break;
    }
    co_await client->CloseWrite();
    client->Close();
  }
  asio::awaitable<void> HandlePackets(std::unique_ptr<PacketConn> client) override {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto packet = co_await client->ReadFrom(buffer);
      if (!packet) break;
      if (co_await client->WriteTo(std::span(buffer.data(), packet->size), packet->from)) break;
    }
    ++packet_sessions_ended;
  }
  std::atomic<int> packet_sessions_ended{0};
};

std::uint16_t freeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// Runs a coroutine on the runtime and waits for it, failing the test past the bound.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op, std::chrono::seconds bound = 30s) {
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = asio::co_spawn(io, boxed(std::move(op)), asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    std::abort();  // a hang: nothing sensible can follow
  }
  return std::move(*future.get());
}

class Hysteria2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = nodedial::testing::MakeCert({.cn = kServerName, .alt = {"DNS:node.example"}});
    key_ = nodedial::testing::MakeKeyPEM();
    port_ = freeUdpPort();
  }
  void TearDown() override {
    if (outbound_) outbound_->Close();
    if (inbound_) inbound_->Close();
  }

  Environment env() { return Environment{runtime_.context().get_executor(), nullptr, ""}; }

  json serverConfig(std::optional<std::string> obfs = std::nullopt) {
    json config{{"type", "hysteria2"},
                {"listen", "127.0.0.1"},
                {"listen_port", port_},
                {"users", json::array({{{"name", "a"}, {"password", kPassword}}})},
                {"tls", {{"certificate", certificate_}, {"key", key_}}}};
    if (obfs) config["obfs"] = {{"type", "salamander"}, {"password", *obfs}};
    return config;
  }

  json clientConfig(std::string password = kPassword, std::optional<std::string> obfs = std::nullopt,
                    std::optional<std::string> pinned = std::nullopt) {
    json config{{"type", "hysteria2"},
                {"server", "127.0.0.1"},
                {"server_port", port_},
                {"password", password},
                {"tls",
                 {{"enabled", true},
                  {"server_name", kServerName},
                  {"alpn", {"h3"}},
                  {"insecure", false},
                  {"certificate", {pinned.value_or(certificate_)}}}}};
    if (obfs) config["obfs"] = {{"type", "salamander"}, {"password", *obfs}};
    return config;
  }

  void startServer(const json& config) {
    ASSERT_FALSE(InboundType().check(config)) << InboundType().check(config).Text();
    auto inbound = InboundType().create(config, env(), handler_);
    ASSERT_TRUE(inbound) << inbound.error().Text();
    inbound_ = std::move(*inbound);
    const auto err = inbound_->Start();
    ASSERT_FALSE(err) << err.Text();
  }

  void startClient(const json& config) {
    ASSERT_FALSE(OutboundType().check(config)) << OutboundType().check(config).Text();
    auto outbound = OutboundType().create(config, env());
    ASSERT_TRUE(outbound) << outbound.error().Text();
    outbound_ = std::move(*outbound);
  }

  base::Result<std::unique_ptr<Stream>> dial(Address to) {
    return run(runtime_.context(), outbound_->DialStream(std::move(to)));
  }

  // Writes `data` and reads the same amount back, concurrently.
  static asio::awaitable<base::Result<std::vector<std::uint8_t>>> echo(
      Stream& stream, const std::vector<std::uint8_t>& data) {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> asio::awaitable<base::Error> {
      for (std::size_t at = 0; at < data.size(); at += 100000) {
        const std::size_t n = std::min<std::size_t>(100000, data.size() - at);
        if (auto err = co_await stream.WriteAll(std::span(data.data() + at, n))) co_return err;
      }
      co_return base::Error{};
    };
    std::vector<std::uint8_t> back;
    auto reader = [&]() -> asio::awaitable<base::Error> {
      std::vector<std::uint8_t> buffer(65536);
      while (back.size() < data.size()) {
        auto n = co_await stream.ReadSome(buffer);
        if (!n) co_return n.error();
        back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return base::Error{};
    };
    auto [written, read] = co_await (writer() && reader());
    if (written) co_return written;
    if (read) co_return read;
    co_return back;
  }

  base::IoRuntime runtime_{2};
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::string certificate_, key_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Inbound> inbound_;
  std::unique_ptr<Outbound> outbound_;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + seed + i / 7919);
  return data;
}

TEST_F(Hysteria2Test, TcpEchoAndBulkBothWays) {
  startServer(serverConfig());
  startClient(clientConfig());
  auto stream = dial({"echo.example", 80});
  ASSERT_TRUE(stream) << stream.error().Text();
  const auto small = pattern(5, 1);
  auto back = run(runtime_.context(), echo(**stream, small));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, small);
  const auto bulk = pattern(16 * 1024 * 1024, 2);
  back = run(runtime_.context(), echo(**stream, bulk), 60s);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == bulk);
  // Half close: the echo ends its side after ours.
  EXPECT_FALSE(run(runtime_.context(), (*stream)->CloseWrite()));
  std::vector<std::uint8_t> buffer(16);
  auto end = run(runtime_.context(), (*stream)->ReadSome(buffer));
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrEOF)) << end.error().Text();
}

TEST_F(Hysteria2Test, ManyParallelStreamsShareOneConnection) {
  startServer(serverConfig());
  startClient(clientConfig());
  constexpr int kStreams = 64;
  auto one = [this](int i) -> asio::awaitable<base::Error> {
    // A named address: GCC 12 mishandles class temporaries passed to coroutines in co_await.
    const Address target{"echo.example", static_cast<std::uint16_t>(1000 + i)};
    auto stream = co_await outbound_->DialStream(target);
    if (!stream) co_return stream.error();
    const auto data = pattern(20000 + static_cast<std::size_t>(i) * 1000, static_cast<std::uint8_t>(i));
    auto back = co_await echo(**stream, data);
    if (!back) co_return back.error();
    if (*back != data) co_return base::Error("stream data differs");
    co_return base::Error{};
  };
  std::vector<std::future<base::Error>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(asio::co_spawn(runtime_.context(), one(i), asio::use_future));
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    const auto err = result.get();
    EXPECT_FALSE(err) << err.Text();
  }
}

// The server allows 1024 streams at first; each one closed must be given back, or a long-lived
// connection stops carrying new flows.
TEST_F(Hysteria2Test, StreamsOneAfterAnotherBeyondTheInitialLimit) {
  startServer(serverConfig());
  startClient(clientConfig());
  auto all = [this]() -> asio::awaitable<base::Error> {
    const Address target{"echo.example", 7};
    const auto data = pattern(16, 3);
    for (int i = 0; i < 1100; ++i) {
      auto stream = co_await outbound_->DialStream(target);
      if (!stream) co_return stream.error();
      auto back = co_await echo(**stream, data);
      if (!back) co_return back.error();
      (*stream)->Close();
    }
    co_return base::Error{};
  };
  const auto err = run(runtime_.context(), all(), 120s);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(Hysteria2Test, UdpEchoWithFragmentation) {
  startServer(serverConfig());
  startClient(clientConfig());
  auto conn = run(runtime_.context(), outbound_->DialPacket({"10.9.8.7", 53}));
  ASSERT_TRUE(conn) << conn.error().Text();
  for (const std::size_t size : {std::size_t{100}, std::size_t{5000}}) {
    const auto payload = pattern(size, 3);
    // Datagrams may be lost even on loopback; a few tries keep the test honest and stable.
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      ASSERT_FALSE(run(runtime_.context(), (*conn)->WriteTo(payload, {"10.9.8.7", 53})));
      std::vector<std::uint8_t> buffer(65536);
      auto read = [&]() -> asio::awaitable<std::optional<base::Result<PacketConn::Packet>>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
        auto raced = co_await ((*conn)->ReadFrom(buffer) ||
                               timer.async_wait(asio::use_awaitable));
        if (raced.index() != 0) co_return std::nullopt;
        co_return std::get<0>(std::move(raced));
      };
      auto packet = run(runtime_.context(), read());
      if (!packet) continue;
      ASSERT_TRUE(*packet) << packet->error().Text();
      EXPECT_EQ((**packet).from, (Address{"10.9.8.7", 53}));
      ASSERT_EQ((**packet).size, size);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
      echoed = true;
    }
    EXPECT_TRUE(echoed) << size;
  }
  (*conn)->Close();
}

TEST_F(Hysteria2Test, AQuietDatagramSessionIsReleased) {
  json config = serverConfig();
  config["udp_timeout"] = 1;
  startServer(config);
  startClient(clientConfig());
  auto conn = run(runtime_.context(), outbound_->DialPacket({"10.9.8.7", 53}));
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_FALSE(run(runtime_.context(), (*conn)->WriteTo(pattern(10, 1), {"10.9.8.7", 53})));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (handler_->packet_sessions_ended == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(handler_->packet_sessions_ended, 1);
}

TEST_F(Hysteria2Test, UnreachableTargetIsRefused) {
  startServer(serverConfig());
  startClient(clientConfig());
  auto stream = dial({"closed.example", 9});
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().Text().find("refused closed.example:9"), std::string::npos)
      << stream.error().Text();
  // The connection stays usable.
  EXPECT_TRUE(dial({"echo.example", 80}));
}

TEST_F(Hysteria2Test, WrongPasswordIsAnAuthenticationError) {
  startServer(serverConfig());
  startClient(clientConfig("wrong"));
  auto stream = dial({"echo.example", 80});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Text(),
            "hysteria2: authentication failed: the server answered status 404");
}

TEST_F(Hysteria2Test, ACertificateOtherThanThePinnedOneFails) {
  startServer(serverConfig());
  const std::string other =
      nodedial::testing::MakeCert({.cn = "other.example", .alt = {"DNS:node.example"}});
  startClient(clientConfig(kPassword, std::nullopt, other));
  auto stream = dial({"echo.example", 80});
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().Text().find("not the pinned one"), std::string::npos)
      << stream.error().Text();
}

TEST_F(Hysteria2Test, ObfuscationOnBothSidesWorks) {
  startServer(serverConfig("masks"));
  startClient(clientConfig(kPassword, "masks"));
  auto stream = dial({"echo.example", 80});
  ASSERT_TRUE(stream) << stream.error().Text();
  const auto data = pattern(300000, 4);
  auto back = run(runtime_.context(), echo(**stream, data));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);
}

TEST_F(Hysteria2Test, ObfuscationOnOneSideOnlyNeverConnects) {
  startServer(serverConfig("masks"));
  startClient(clientConfig());
  auto stream = dial({"echo.example", 80});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Text(), "hysteria2: the handshake timed out");
}

TEST_F(Hysteria2Test, ServerGoingAwayEndsStreamsAndTheClientReconnects) {
  startServer(serverConfig());
  startClient(clientConfig());
  auto stream = dial({"echo.example", 80});
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_TRUE(run(runtime_.context(), echo(**stream, pattern(1000, 5))));
  inbound_->Close();
  std::vector<std::uint8_t> buffer(64);
  auto read = run(runtime_.context(), (*stream)->ReadSome(buffer), 20s);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "hysteria2: the server closed the connection");
  auto write = run(runtime_.context(), (*stream)->WriteAll(pattern(10, 6)));
  EXPECT_TRUE(write);

  startServer(serverConfig());
  auto again = dial({"echo.example", 80});
  ASSERT_TRUE(again) << again.error().Text();
  auto back = run(runtime_.context(), echo(**again, pattern(1000, 7)));
  EXPECT_TRUE(back);
}

#ifdef _WIN32
// The loopback interface's alias ("Loopback Pseudo-Interface 1" on Windows itself).
std::string loopbackInterface() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer(size);
  const auto query = [&] {
    return GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  };
  ULONG status = query();
  if (status == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    status = query();
  }
  if (status != NO_ERROR) return {};
  const auto* list = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
  for (const auto* adapter = list; adapter != nullptr; adapter = adapter->Next) {
    if (adapter->IfType != IF_TYPE_SOFTWARE_LOOPBACK) continue;
    const std::wstring alias(adapter->FriendlyName);
    const int n = WideCharToMultiByte(CP_UTF8, 0, alias.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, alias.c_str(), -1, text.data(), n, nullptr, nullptr);
    text.resize(std::strlen(text.c_str()));
    return text;
  }
  return {};
}
#endif

TEST_F(Hysteria2Test, BindInterface) {
  startServer(serverConfig());
  json config = clientConfig();
  config["bind_interface"] = "brae-none0";
  startClient(config);
  auto refused = dial({"echo.example", 80});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("hysteria2: bind to interface \"brae-none0\""),
            std::string::npos)
      << refused.error().Text();
#ifdef _WIN32
  const std::string loopback = loopbackInterface();
  ASSERT_FALSE(loopback.empty()) << "no loopback interface";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "binding to an interface needs CAP_NET_RAW";
  const std::string loopback = "lo";
#endif
  outbound_->Close();
  config["bind_interface"] = loopback;
  startClient(config);
  auto stream = dial({"echo.example", 80});
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_TRUE(run(runtime_.context(), echo(**stream, pattern(1000, 8))));
}

TEST(Hysteria2ConfigTest, ChecksNameTheMember) {
  const json tls{{"enabled", true}, {"certificate", {"PEM"}}};
  const struct {
    json config;
    std::string error;
  } cases[] = {
      {json{{"server_port", 1}, {"password", ""}, {"tls", tls}}, "server: missing"},
      {json{{"server", "h"}, {"server_port", 0}, {"password", ""}, {"tls", tls}},
       "server_port: 0 is not a port"},
      {json{{"server", "h"}, {"server_port", 1}, {"tls", tls}}, "password: missing"},
      {json{{"server", "h"}, {"server_port", 1}, {"password", ""}}, "tls: missing"},
      {json{{"server", "h"}, {"server_port", 1}, {"password", ""}, {"tls", {{"enabled", true}}}},
       "tls.certificate: missing"},
      {json{{"server", "h"}, {"server_port", 1}, {"password", ""},
            {"tls", {{"enabled", true}, {"insecure", true}, {"certificate", {"PEM"}}}}},
       "tls.insecure: not supported; pin the server's certificate"},
      {json{{"server", "h"}, {"server_port", 1}, {"password", ""}, {"tls", tls},
            {"obfs", {{"type", "other"}, {"password", "x"}}}},
       "obfs.type: unknown obfuscation \"other\""},
      {json{{"server", "h"}, {"server_port", 1}, {"password", ""}, {"tls", tls},
            {"obfs", {{"type", "salamander"}}}},
       "obfs.password: missing"},
      {json{{"server", "h"}, {"server_port", 1}, {"password", ""}, {"tls", tls}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutboundType().check(c.config).Text(), c.error) << c.config.dump();
  }
  EXPECT_EQ(InboundType().check(json{{"listen", "localhost"}, {"listen_port", 1}}).Text(),
            "listen: \"localhost\" is not an IP address");
  EXPECT_EQ(InboundType().check(json{{"listen", "127.0.0.1"}, {"listen_port", 1}, {"tls", tls}}).Text(),
            "password: missing (or users)");
  EXPECT_EQ(InboundType()
                .check(json{{"listen", "127.0.0.1"}, {"listen_port", 1}, {"password", "p"},
                            {"tls", {{"certificate", "C"}}}})
                .Text(),
            "tls.key: missing (or key_path)");
}

}  // namespace
}  // namespace brae::core::hysteria2
