#include "core/vless/vless.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>

#include "core/vless/reality.h"
#include "core/vless/test_support.h"
#include "core/vless/tls_conn.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace brae::core::vless {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Sends back what it receives, streams and datagrams alike.
class EchoHandler : public Handler {
 public:
  std::vector<Address> destinations;
  asio::awaitable<void> HandleStream(std::unique_ptr<Stream> client, Address to) override {
    destinations.push_back(to);
    std::vector<std::uint8_t> buffer(20000);
    for (;;) {
      auto n = co_await client->ReadSome(buffer);
      if (!n) break;
      if (co_await client->WriteAll(std::span(buffer).first(*n))) co_return;
    }
    co_await client->CloseWrite();
  }
  asio::awaitable<void> HandlePackets(std::unique_ptr<PacketConn> client) override {
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
      auto packet = co_await client->ReadFrom(buffer);
      if (!packet) co_return;
      destinations.push_back(packet->from);
      if (co_await client->WriteTo(std::span(buffer).first(packet->size), packet->from)) co_return;
    }
  }
};

struct Keys {
  X25519Pair pair = X25519Generate();
  std::string public_text() const { return reality::EncodeKey(pair.public_key); }
  std::string private_text() const { return reality::EncodeKey(pair.private_key); }
};

nlohmann::json ServerJson(const Keys& keys, std::uint16_t port, std::uint16_t site_port,
                          const std::string& flow) {
  return {{"type", "vless"},
          {"listen", "127.0.0.1"},
          {"listen_port", port},
          {"users", {{{"uuid", kUserId}, {"flow", flow}}}},
          {"tls",
           {{"enabled", true},
            {"server_name", "www.example.com"},
            {"reality",
             {{"enabled", true},
              {"private_key", keys.private_text()},
              {"short_id", {"0123abcd", "ff"}},
              {"handshake", {{"server", "127.0.0.1"}, {"server_port", site_port}}}}}}}};
}

nlohmann::json ClientJson(const std::string& public_key, std::uint16_t port,
                          const std::string& short_id, const std::string& flow) {
  return {{"type", "vless"},
          {"server", "127.0.0.1"},
          {"server_port", port},
          {"uuid", kUserId},
          {"flow", flow},
          {"tls",
           {{"enabled", true},
            {"server_name", "www.example.com"},
            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
            {"reality",
             {{"enabled", true}, {"public_key", public_key}, {"short_id", short_id}}}}}};
}

struct Node {
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::unique_ptr<Inbound> inbound;
  std::unique_ptr<FakeSite> site;
  std::uint16_t port = 0;
};

Node StartNode(asio::io_context& io, const Keys& keys, const std::string& flow) {
  Node node;
  node.site = std::make_unique<FakeSite>(io);
  node.port = FreePort();
  auto created = InboundType().create(ServerJson(keys, node.port, node.site->port(), flow),
                                      {io.get_executor(), {}, {}}, node.handler);
  EXPECT_TRUE(created.ok()) << created.error().Text();
  node.inbound = std::move(*created);
  const auto err = node.inbound->Start();
  EXPECT_TRUE(err.ok()) << err.Text();
  return node;
}

std::unique_ptr<Outbound> MakeClient(asio::io_context& io, const nlohmann::json& config) {
  auto created = OutboundType().create(config, {io.get_executor(), {}, {}});
  EXPECT_TRUE(created.ok()) << created.error().Text();
  return std::move(*created);
}

asio::awaitable<void> WriteThenClose(Stream& stream, const Bytes& data) {
  for (std::size_t at = 0; at < data.size(); at += 50000) {
    const auto err = co_await stream.WriteAll(
        std::span(data).subspan(at, std::min<std::size_t>(50000, data.size() - at)));
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  EXPECT_TRUE((co_await stream.CloseWrite()).ok());
}

asio::awaitable<Bytes> ReadToEnd(Stream& stream) {
  Bytes all;
  std::vector<std::uint8_t> buffer(30000);
  for (;;) {
    auto n = co_await stream.ReadSome(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().SameAs(ErrEOF)) << n.error().Text();
      co_return all;
    }
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class VlessFlows : public testing::TestWithParam<std::string> {};

TEST_P(VlessFlows, TcpBulkBothWays) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    const Keys keys;
    Node node = StartNode(io, keys, GetParam());
    auto client = MakeClient(io, ClientJson(keys.public_text(), node.port, "0123abcd", GetParam()));
    const std::array<std::size_t, 3> sizes = {1, 3000, 3 << 20};
    for (const std::size_t size : sizes) {
      const Address target{"example.org", 8080};
      auto stream = co_await client->DialStream(target);
      EXPECT_TRUE(stream.ok()) << stream.error().Text();
      if (!stream.ok()) co_return;
      const Bytes data = RandomBytes(size);
      auto echoed =
          co_await (WriteThenClose(**stream, data) && ReadToEnd(**stream));
      EXPECT_EQ(echoed.size(), data.size());
      EXPECT_TRUE(echoed == data);
    }
    EXPECT_EQ(node.handler->destinations.size(), 3U);
    EXPECT_EQ(node.handler->destinations.front(), (Address{"example.org", 8080}));
    EXPECT_EQ(node.site->connections(), 0);
    node.inbound->Close();
  });
}

TEST_P(VlessFlows, InnerTls13SwitchesToDirectCopyAndKeepsData) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    const Keys keys;
    Node node = StartNode(io, keys, GetParam());
    auto client = MakeClient(io, ClientJson(keys.public_text(), node.port, "ff", GetParam()));
    const Address target{"10.0.0.1", 443};
      auto stream = co_await client->DialStream(target);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    // Shapes of an inner TLS 1.3 exchange, as the echo returns them: ServerHello-like bytes
    // from the client come back to it, so both sides see a TLS 1.3 handshake.
    Bytes hello = {0x16, 0x03, 0x03, 0x00, 0x5a, 0x02};
    hello.resize(43, 0x11);
    hello.push_back(0);
    const Bytes tail = {0x13, 0x01, 0x00, 0x00, 0x2e, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    hello.insert(hello.end(), tail.begin(), tail.end());
    hello.resize(95, 0);
    Bytes data = hello;
    Bytes app = {0x17, 0x03, 0x03, 0x40, 0x00};
    const Bytes body = RandomBytes(1 << 20);
    app.insert(app.end(), body.begin(), body.end());
    EXPECT_TRUE((co_await (*stream)->WriteAll(hello)).ok());
    Bytes first(hello.size());
    std::size_t have = 0;
    while (have < first.size()) {
      auto n = co_await (*stream)->ReadSome(std::span(first).subspan(have));
      EXPECT_TRUE(n.ok());
      if (!n) co_return;
      have += *n;
    }
    EXPECT_EQ(first, hello);
    auto echoed = co_await (WriteThenClose(**stream, app) && ReadToEnd(**stream));
    EXPECT_TRUE(echoed == app);
    node.inbound->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Flows, VlessFlows, testing::Values("xtls-rprx-vision", ""),
                         [](const auto& p) { return p.param.empty() ? "plain" : "vision"; });

TEST(Vless, UdpDatagramsRoundTrip) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    const Keys keys;
    Node node = StartNode(io, keys, "xtls-rprx-vision");
    auto client = MakeClient(io, ClientJson(keys.public_text(), node.port, "ff", "xtls-rprx-vision"));
    const Address dns{"1.1.1.1", 53};
    auto conn = co_await client->DialPacket(dns);
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    if (!conn) co_return;
    const std::array<std::size_t, 4> sizes = {0, 1, 1400, 65535};
    for (const std::size_t size : sizes) {
      const Bytes payload = RandomBytes(size);
      EXPECT_TRUE((co_await (*conn)->WriteTo(payload, dns)).ok());
      std::vector<std::uint8_t> buffer(65535);
      auto packet = co_await (*conn)->ReadFrom(buffer);
      EXPECT_TRUE(packet.ok());
      if (!packet) co_return;
      EXPECT_EQ(packet->from, dns);
      EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(packet->size)) == payload);
    }
    // A datagram larger than the buffer is cut short; the next one arrives whole.
    {
      const Bytes large = RandomBytes(3000);
      const Bytes next = RandomBytes(10);
      EXPECT_TRUE((co_await (*conn)->WriteTo(large, dns)).ok());
      EXPECT_TRUE((co_await (*conn)->WriteTo(next, dns)).ok());
      std::vector<std::uint8_t> small(1000);
      auto cut = co_await (*conn)->ReadFrom(small);
      EXPECT_TRUE(cut.ok() && cut->size == small.size() &&
                  Bytes(small.begin(), small.end()) == Bytes(large.begin(), large.begin() + 1000));
      auto whole = co_await (*conn)->ReadFrom(small);
      EXPECT_TRUE(whole.ok() && whole->size == next.size() &&
                  Bytes(small.begin(), small.begin() + 10) == next);
    }
    // Another destination gets a flow of its own; replies come back marked with their source.
    const Address other{"9.9.9.9", 53};
    const Bytes ping = {1, 2, 3};
    EXPECT_TRUE((co_await (*conn)->WriteTo(ping, other)).ok());
    std::vector<std::uint8_t> buffer(16);
    auto reply = co_await (*conn)->ReadFrom(buffer);
    EXPECT_TRUE(reply.ok());
    if (reply) {
      EXPECT_EQ(reply->from, other);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), ping);
    }
    (*conn)->Close();
    EXPECT_FALSE((co_await (*conn)->ReadFrom(buffer)).ok());
    EXPECT_EQ(node.handler->destinations.front(), dns);
    node.inbound->Close();
  });
}

TEST(Vless, StrangersArePassedToTheRealSiteAndTheClientRefusesIt) {
  struct Case {
    const char* name;
    bool wrong_key;
    const char* short_id;
  };
  for (const Case& c : {Case{"wrong short id", false, "0123abce"}, Case{"wrong public key", true, "ff"}}) {
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      const Keys keys;
      const Keys other;
      Node node = StartNode(io, keys, "xtls-rprx-vision");
      auto client = MakeClient(
          io, ClientJson(c.wrong_key ? other.public_text() : keys.public_text(), node.port,
                         c.short_id, "xtls-rprx-vision"));
      const Address target{"example.org", 80};
      auto stream = co_await client->DialStream(target);
      EXPECT_FALSE(stream.ok()) << c.name;
      if (!stream) {
        EXPECT_NE(stream.error().Text().find("reality: the server did not prove the key"),
                  std::string::npos)
            << stream.error().Text();
      }
      EXPECT_EQ(node.site->connections(), 1) << c.name;
      EXPECT_TRUE(node.handler->destinations.empty());
      node.inbound->Close();
    });
  }
}

TEST(Vless, NonTlsBytesArePassedThrough) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    const Keys keys;
    Node node = StartNode(io, keys, "");
    tcp::socket probe(io);
    auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), node.port}, kNoThrow);
    EXPECT_FALSE(ec);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(probe, asio::buffer(request), kNoThrow);
    std::array<std::uint8_t, 16> reply{};
    co_await probe.async_read_some(asio::buffer(reply), kNoThrow);
    EXPECT_EQ(node.site->connections(), 1);
    node.inbound->Close();
  });
}

// An unauthenticated peer that sends empty handshake records is passed to the real site at
// once instead of being read for as long as it likes.
TEST(Vless, EmptyHandshakeRecordsGoToTheRealSite) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    const Keys keys;
    Node node = StartNode(io, keys, "");
    tcp::socket probe(io);
    auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), node.port}, kNoThrow);
    EXPECT_FALSE(ec);
    Bytes empties;
    for (int i = 0; i < 20000; ++i) empties.insert(empties.end(), {0x16, 0x03, 0x01, 0x00, 0x00});
    co_await asio::async_write(probe, asio::buffer(empties), kNoThrow);
    // The site refuses the record and hangs up; the server passes the end on.
    std::array<std::uint8_t, 64> reply{};
    for (;;) {
      auto [read_ec, n] = co_await probe.async_read_some(asio::buffer(reply), kNoThrow);
      if (read_ec) break;
    }
    EXPECT_EQ(node.site->connections(), 1);
    node.inbound->Close();
  });
}

TEST(Vless, UnknownUserIdIsRefused) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    const Keys keys;
    Node node = StartNode(io, keys, "");
    nlohmann::json config = ClientJson(keys.public_text(), node.port, "ff", "");
    config["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30812";
    auto client = MakeClient(io, config);
    const Address target{"example.org", 80};
    auto stream = co_await client->DialStream(target);
    if (stream) {
      const Bytes ping = {1, 2, 3};
      co_await (*stream)->WriteAll(ping);
      std::vector<std::uint8_t> buffer(16);
      EXPECT_FALSE((co_await (*stream)->ReadSome(buffer)).ok());
    }
    EXPECT_TRUE(node.handler->destinations.empty());
    EXPECT_EQ(node.site->connections(), 0);
    node.inbound->Close();
  });
}

TEST(Vless, TakenPortIsReported) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Keys keys;
  auto inbound = InboundType().create(ServerJson(keys, taken.local_endpoint().port(), 1, ""),
                                      {io.get_executor(), {}, {}}, std::make_shared<EchoHandler>());
  ASSERT_TRUE(inbound.ok());
  const auto err = (*inbound)->Start();
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
}

TEST(VlessConfig, CheckNamesTheMember) {
  const Keys keys;
  const nlohmann::json good = ClientJson(keys.public_text(), 443, "ab", "xtls-rprx-vision");
  EXPECT_TRUE(OutboundType().check(good).ok());
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      {[](auto& j) { j.erase("server"); }, "server: missing"},
      {[](auto& j) { j["server_port"] = 70000; }, "server_port: must be a port from 1 to 65535"},
      {[](auto& j) { j["uuid"] = "nope"; }, "uuid: not a UUID"},
      {[](auto& j) { j["flow"] = "xtls-rprx-direct"; }, "flow: unknown flow"},
      {[](auto& j) { j["tls"]["reality"]["public_key"] = "short"; }, "tls.reality.public_key:"},
      {[](auto& j) { j["tls"]["reality"]["short_id"] = "xyz"; }, "tls.reality.short_id:"},
      {[](auto& j) { j["tls"]["reality"]["enabled"] = false; }, "tls.reality.enabled: must be true"},
      {[](auto& j) { j["tls"]["utls"]["fingerprint"] = "firefox"; }, "tls.utls.fingerprint:"},
  };
  for (const Case& c : cases) {
    nlohmann::json config = good;
    c.edit(config);
    const auto err = OutboundType().check(config);
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0U) << err.Text();
  }
  nlohmann::json server = ServerJson(keys, 443, 443, "");
  EXPECT_TRUE(InboundType().check(server).ok());
  server["tls"]["reality"]["short_id"] = {"ab", "q"};
  EXPECT_EQ(InboundType().check(server).Text().rfind("tls.reality.short_id[1]:", 0), 0U);
}

Bytes PlainRecords(ByteView message, std::size_t fragment) {
  Bytes out;
  for (std::size_t at = 0; at < message.size(); at += fragment) {
    const std::size_t n = std::min(fragment, message.size() - at);
    out.insert(out.end(), {tls::kHandshake, 0x03, 0x01, static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)});
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
               message.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

// What the server holds for a hello before it is checked stays small, however the peer
// frames it.
TEST(TlsConn, ClientHelloReadingIsBounded) {
  const Bytes hello = tls::ChromeClientHello("www.example.com", RandomBytes(32), RandomBytes(32));
  const Bytes empty = {tls::kHandshake, 0x03, 0x01, 0x00, 0x00};
  Bytes empties_then_hello;
  for (int i = 0; i < 10000; ++i) empties_then_hello.insert(empties_then_hello.end(), empty.begin(), empty.end());
  const Bytes whole = PlainRecords(hello, hello.size());
  empties_then_hello.insert(empties_then_hello.end(), whole.begin(), whole.end());
  Bytes empty_inside = PlainRecords(ByteView(hello).first(10), 10);
  empty_inside.insert(empty_inside.end(), empty.begin(), empty.end());
  const Bytes rest = PlainRecords(ByteView(hello).subspan(10), hello.size());
  empty_inside.insert(empty_inside.end(), rest.begin(), rest.end());
  const Bytes largest = tls::HandshakeMessage(tls::kClientHello, Bytes(64 * 1024 - 4, 0));

  struct Case {
    const char* name;
    Bytes sent;
    Bytes message;        // what is read; empty when the hello is refused
    std::size_t max_raw;  // what may have been read when it ends
  };
  const std::vector<Case> cases = {
      {"whole hello", whole, hello, whole.size()},
      {"hello in one-byte records", PlainRecords(hello, 1), hello, 6 * hello.size()},
      {"largest hello in full records", PlainRecords(largest, tls::kMaxPlaintext), largest,
       largest.size() + 4 * 5},
      {"empty records first", empties_then_hello, {}, 5},
      {"empty record inside", empty_inside, {}, 15 + 5},
      {"largest hello in one-byte records", PlainRecords(largest, 1), {}, 128 * 1024},
  };
  for (const Case& c : cases) {
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket client(io);
      auto write = [&]() -> asio::awaitable<void> {
        co_await client.async_connect(acceptor.local_endpoint(), kNoThrow);
        co_await asio::async_write(client, asio::buffer(c.sent), kNoThrow);
      };
      auto read = [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        auto got = std::make_unique<ReadHello>();
        const auto err = co_await ReadClientHello(socket, *got);
        EXPECT_EQ(err.ok(), !c.message.empty()) << c.name << ": " << err.Text();
        EXPECT_LE(got->raw.size(), c.max_raw) << c.name;
        if (err.ok()) {
          EXPECT_TRUE(got->message == c.message) << c.name;
        }
        // The writer may be stuck on a full socket: end it.
        std::error_code ignored;
        socket.close(ignored);
        client.close(ignored);
      };
      co_await (write() && read());
    });
  }
}

// The TLS layer alone: handshake messages split into tiny records, then key updates.
TEST(TlsConn, FragmentedHandshakeAndKeyUpdates) {
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    reality::TemporaryCertificate cert;
    auto server = [&]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      auto hello = std::make_unique<ReadHello>();
      EXPECT_TRUE((co_await ReadClientHello(socket, *hello)).ok());
      TlsConn conn(std::move(socket));
      TlsServerConfig config{cert.self_signed(), cert.private_key(), 7};
      const auto err = co_await conn.ServerHandshake(config, *tls::ParseClientHello(hello->message),
                                                     hello->message);
      EXPECT_TRUE(err.ok()) << err.Text();
      std::vector<std::uint8_t> buffer(100);
      for (int round = 0; round < 3; ++round) {
        auto n = co_await conn.ReadSome(buffer);
        EXPECT_TRUE(n.ok());
        if (!n) co_return;
        EXPECT_TRUE((co_await conn.WriteAll(std::span(buffer).first(*n))).ok());
      }
      EXPECT_TRUE((co_await conn.SendKeyUpdate(false)).ok());
      const Bytes last = {42};
      EXPECT_TRUE((co_await conn.WriteAll(last)).ok());
      EXPECT_TRUE((co_await conn.CloseWrite()).ok());
    };
    auto client = [&]() -> asio::awaitable<void> {
      tcp::socket socket(io);
      co_await socket.async_connect(acceptor.local_endpoint(), kNoThrow);
      TlsConn conn(std::move(socket));
      TlsClientConfig config;
      config.server_name = "localhost";
      config.verify_chain = [&](const std::vector<Bytes>& chain) {
        return chain.size() == 1 && chain[0] == cert.self_signed() ? base::Error{}
                                                                     : base::Error("unexpected chain");
      };
      const auto err = co_await conn.ClientHandshake(config);
      EXPECT_TRUE(err.ok()) << err.Text();
      if (err) co_return;
      std::vector<std::uint8_t> buffer(100);
      for (int round = 0; round < 3; ++round) {
        // Ask for an update each round: the server must follow with its own.
        EXPECT_TRUE((co_await conn.SendKeyUpdate(true)).ok());
        const Bytes message = {static_cast<std::uint8_t>(round), 1, 2};
        EXPECT_TRUE((co_await conn.WriteAll(message)).ok());
        auto n = co_await conn.ReadSome(buffer);
        EXPECT_TRUE(n.ok()) << (n ? "" : n.error().Text());
        if (!n) co_return;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), message);
      }
      auto last = co_await conn.ReadSome(buffer);
      EXPECT_TRUE(last.ok() && *last == 1 && buffer[0] == 42);
      auto end = co_await conn.ReadSome(buffer);
      EXPECT_TRUE(!end.ok() && end.error().SameAs(ErrEOF));
    };
    co_await (server() && client());
  });
}

// A client and a server TlsConn over loopback, the handshake done.
struct TlsPair {
  std::unique_ptr<TlsConn> client;
  std::unique_ptr<TlsConn> server;
};

asio::awaitable<TlsPair> ConnectTlsPair(asio::io_context& io,
                                        const reality::TemporaryCertificate& cert) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TlsPair pair;
  auto server = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    auto hello = std::make_unique<ReadHello>();
    EXPECT_TRUE((co_await ReadClientHello(socket, *hello)).ok());
    auto info = tls::ParseClientHello(hello->message);
    EXPECT_TRUE(info.ok());
    if (!info) co_return;
    pair.server = std::make_unique<TlsConn>(std::move(socket));
    TlsServerConfig config;
    config.certificate = cert.self_signed();
    config.ed25519_private = cert.private_key();
    const auto err = co_await pair.server->ServerHandshake(config, *info, hello->message);
    EXPECT_TRUE(err.ok()) << err.Text();
  };
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), kNoThrow);
    pair.client = std::make_unique<TlsConn>(std::move(socket));
    TlsClientConfig config;
    config.server_name = "localhost";
    config.verify_chain = [](const std::vector<Bytes>&) { return base::Error{}; };
    const auto err = co_await pair.client->ClientHandshake(config);
    EXPECT_TRUE(err.ok()) << err.Text();
  };
  co_await (server() && client());
  co_return pair;
}

// Reads until the stream ends or fails: what arrived, and how it ended.
asio::awaitable<std::pair<Bytes, base::Error>> ReadToEnd(TlsConn& conn, std::size_t buffer_size) {
  Bytes got;
  std::vector<std::uint8_t> buffer(buffer_size);
  for (;;) {
    auto n = co_await conn.ReadSome(buffer);
    if (!n) co_return std::make_pair(std::move(got), n.error());
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Application data crosses intact and in order, then ends cleanly, however the writes are cut
// and whatever the reader's buffer: records opened straight into it several at a time, or in
// place when one does not fit, across key updates.
TEST(TlsConn, DataCrossesWhateverTheWritesAndReads) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::size_t read_buffer;
    bool key_updates;  // before each write after the first, asking the peer to follow
  };
  const std::vector<Case> cases = {
      {"bulk into large reads", {300000, 70000}, 256 * 1024, false},
      {"bulk into reads of a record's content", {100000}, tls::kMaxPlaintext, false},
      {"bulk into reads one byte short of a record", {100000}, tls::kMaxPlaintext - 1, false},
      {"bulk into reads of two records and a bit", {200000}, 2 * tls::kMaxPlaintext + 1, false},
      {"bulk into tiny reads", {40000}, 7, false},
      {"odd writes into large reads", {1, 2, 16384, 16385, 3, 0, 65536}, 64 * 1024, false},
      {"bulk, a quiet spell, bulk again",
       {200000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 200000}, 64 * 1024, false},
      {"key updates between writes", {5000, 70000, 1, 16384}, 64 * 1024, true},
      {"key updates into tiny reads", {5000, 300, 1}, 3, true},
  };
  const reality::TemporaryCertificate cert;
  for (const Case& c : cases) {
    std::size_t total = 0;
    for (const std::size_t size : c.writes) total += size;
    const Bytes data = RandomBytes(total);
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      TlsPair pair = co_await ConnectTlsPair(io, cert);
      if (!pair.client || !pair.server) co_return;
      auto write = [&]() -> asio::awaitable<void> {
        std::size_t at = 0;
        for (const std::size_t size : c.writes) {
          if (c.key_updates && at > 0) {
            EXPECT_TRUE((co_await pair.server->SendKeyUpdate(true)).ok()) << c.name;
          }
          const auto err = co_await pair.server->WriteAll(ByteView(data).subspan(at, size));
          EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
          at += size;
        }
        EXPECT_TRUE((co_await pair.server->CloseWrite()).ok()) << c.name;
      };
      auto read = [&]() -> asio::awaitable<void> {
        auto [got, end] = co_await ReadToEnd(*pair.client, c.read_buffer);
        EXPECT_TRUE(end.SameAs(ErrEOF)) << c.name << ": " << end.Text();
        EXPECT_EQ(got.size(), data.size()) << c.name;
        EXPECT_TRUE(got == data) << c.name;
      };
      co_await (write() && read());
    });
  }
}

// Writes go out in full-size records whatever pieces they come in; only the last is short.
TEST(TlsConn, WritesAreFullSizeRecords) {
  const reality::TemporaryCertificate cert;
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    TlsPair pair = co_await ConnectTlsPair(io, cert);
    if (!pair.client || !pair.server) co_return;
    const Bytes head = RandomBytes(3);
    const Bytes body = RandomBytes(100000);
    const std::array<ByteView, 3> pieces = {head, ByteView(), body};
    EXPECT_TRUE((co_await pair.server->WriteAll(std::span<const ByteView>(pieces))).ok());
    // Seen from the client, the bytes after the handshake are the records as sent.
    pair.client->SwitchReadRaw();
    const std::size_t content = head.size() + body.size();
    const std::size_t records = (content + tls::kMaxPlaintext - 1) / tls::kMaxPlaintext;
    Bytes wire(content + records * tls::kRecordOverhead);
    std::size_t have = 0;
    while (have < wire.size()) {
      auto n = co_await pair.client->ReadSome(std::span(wire).subspan(have));
      EXPECT_TRUE(n.ok());
      if (!n) co_return;
      have += *n;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < records; ++i) {
      const std::size_t carried =
          i + 1 < records ? tls::kMaxPlaintext : content - (records - 1) * tls::kMaxPlaintext;
      const std::size_t length = (std::size_t{wire[at + 3]} << 8) | wire[at + 4];
      EXPECT_EQ(wire[at], tls::kApplicationData) << i;
      EXPECT_EQ(length, carried + 1 + kAeadTagSize) << i;
      at += tls::kRecordHeader + length;
    }
    EXPECT_EQ(at, wire.size());
  });
}

// Data that arrived before a broken record is handed out first; the failure comes next.
TEST(TlsConn, DataBeforeABrokenRecordComesFirst) {
  struct Case {
    const char* name;
    Bytes broken;
    std::string error;
  };
  Bytes forged = {tls::kApplicationData, 0x03, 0x03, 0x00, 0x20};
  const Bytes noise = RandomBytes(0x20);
  forged.insert(forged.end(), noise.begin(), noise.end());
  const std::vector<Case> cases = {
      {"forged record", forged, "bad record MAC"},
      {"not a record", Bytes{'G', 'E', 'T', ' ', '/', ' '}, "not a TLS record"},
      {"plaintext alert", Bytes{tls::kAlert, 0x03, 0x03, 0x00, 0x02, 2, 40}, "unprotected"},
  };
  const reality::TemporaryCertificate cert;
  for (const Case& c : cases) {
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      TlsPair pair = co_await ConnectTlsPair(io, cert);
      if (!pair.client || !pair.server) co_return;
      const Bytes data = RandomBytes(20000);
      EXPECT_TRUE((co_await pair.server->WriteAll(data)).ok());
      pair.server->SwitchWriteRaw();
      EXPECT_TRUE((co_await pair.server->WriteAll(c.broken)).ok());
      auto [got, end] = co_await ReadToEnd(*pair.client, 64 * 1024);
      EXPECT_TRUE(got == data) << c.name;
      EXPECT_NE(end.Text().find(c.error), std::string::npos) << c.name << ": " << end.Text();
      // The failure stays.
      std::vector<std::uint8_t> buffer(64 * 1024);
      auto again = co_await pair.client->ReadSome(buffer);
      EXPECT_TRUE(!again.ok() && again.error().Text() == end.Text()) << c.name;
    });
  }
}

}  // namespace
}  // namespace brae::core::vless
