// One connection seen from inside: our client session and a server session on loopback, with
// the listener's part played here, so that tests can see what the server keeps for a peer.

#include "core/hysteria2/session.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/io_runtime.h"
#include "core/hysteria2/wire.h"
#include "nodedial/test_certs.h"

namespace brae::core::hysteria2 {

// Reaches into a session; every call runs on the session's strand.
struct SessionTestAccess {
  static std::size_t pendingRequests(const Session& s) { return s.requests_.size(); }
  static std::size_t longestPendingField(const Session& s) {
    std::size_t longest = 0;
    for (const auto& [id, r] : s.requests_) {
      longest = std::max({longest, r.method.size(), r.path.size(), r.auth.size()});
    }
    return longest;
  }
  static std::size_t udpSessions(const Session& s) { return s.udp_sessions_.size(); }
  static void receiveDatagram(Session& s, const Bytes& datagram) { s.onDatagram(datagram); }

  // Client: opens a stream and sends `data` on it without ending it; the stream id, or -1.
  static std::int64_t sendOnNewStream(Session& s, const Bytes& data) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(s.conn_, &id, nullptr) != 0) return -1;
    std::size_t sent = 0;
    while (sent < data.size()) {
      ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()) + sent, data.size() - sent};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info info{};
      ngtcp2_ssize used = -1;
      const auto space = s.port_->Space();
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          s.conn_, &ps.path, &info, space.data(), space.size(), &used,
          NGTCP2_WRITE_STREAM_FLAG_NONE, id, &vec, 1, timestamp());
      if (n <= 0) return -1;
      if (used > 0) sent += static_cast<std::size_t>(used);
      s.port_->Commit(static_cast<std::size_t>(n), s.remote_);
      s.port_->SendBatch();
    }
    s.flush();  // arms the timers for what was sent
    return id;
  }
  // Client: abandons stream `id` both ways (RESET_STREAM and STOP_SENDING).
  static void resetStream(Session& s, std::int64_t id) {
    ngtcp2_conn_shutdown_stream(s.conn_, id, 0x10c);
    s.flush();
  }
  // Client: moves to the next connection id the server gave, retiring the one in use, as a
  // client does when its address changes. Only the address it believes it has changes.
  static int moveToNextConnectionID(Session& s) {
    udp::endpoint moved = s.local_;
    moved.port(static_cast<std::uint16_t>(s.local_.port() ^ 1));
    ngtcp2_path path{{moved.data(), static_cast<ngtcp2_socklen>(moved.size())},
                     {s.remote_.data(), static_cast<ngtcp2_socklen>(s.remote_.size())},
                     nullptr};
    const int rv = ngtcp2_conn_initiate_immediate_migration(s.conn_, &path, timestamp());
    if (rv == 0) {
      s.local_ = moved;
      s.flush();
    }
    return rv;
  }

 private:
  static ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

namespace {

using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr char kPassword[] = "correct horse";
constexpr char kServerName[] = "node.example";

// Keeps every datagram session it is given open; streams are closed unused.
class KeepingHandler final : public Handler {
 public:
  asio::awaitable<void> HandleStream(std::unique_ptr<Stream>, Address) override { co_return; }
  asio::awaitable<void> HandlePackets(std::unique_ptr<PacketConn> conn) override {
    conns.push_back(std::move(conn));
    co_return;
  }
  std::vector<std::unique_ptr<PacketConn>> conns;  // touched on the one loop thread only
};

// An HTTP/3 HEADERS frame; QPACK with literal names and values only.
Bytes headersFrame(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto prefixed = [](Bytes& out, std::uint8_t first, int bits, std::size_t value) {
    const std::size_t max = (std::size_t{1} << bits) - 1;
    if (value < max) {
      out.push_back(static_cast<std::uint8_t>(first | value));
      return;
    }
    out.push_back(static_cast<std::uint8_t>(first | max));
    for (value -= max; value >= 128; value >>= 7) {
      out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    }
    out.push_back(static_cast<std::uint8_t>(value));
  };
  Bytes block = {0, 0};  // no dynamic table
  for (const auto& [name, value] : fields) {
    prefixed(block, 0x20, 3, name.size());
    block.insert(block.end(), name.begin(), name.end());
    prefixed(block, 0x00, 7, value.size());
    block.insert(block.end(), value.begin(), value.end());
  }
  Bytes frame;
  AppendVarint(frame, 0x01);
  AppendVarint(frame, block.size());
  frame.insert(frame.end(), block.begin(), block.end());
  return frame;
}

Bytes authHeaders(const std::string& auth) {
  return headersFrame({{":method", "POST"},
                       {":scheme", "https"},
                       {":authority", "hysteria"},
                       {":path", "/auth"},
                       {"hysteria-auth", auth}});
}

// Our client connected to one server session, all on one thread. The test plays the
// listener: it routes packets by connection id and records the ids the session adds and
// retires.
class SessionTest : public ::testing::Test, public SessionHost {
 protected:
  void SetUp() override {
    auto options = std::make_shared<ServerOptions>();
    options->certificate_pem =
        nodedial::testing::MakeCert({.cn = kServerName, .alt = {"DNS:node.example"}});
    options->key_pem = nodedial::testing::MakeKeyPEM();
    options->authenticate = [](std::string_view auth) { return auth == kPassword; };
    options->handler = handler_;
    options->handler_executor = runtime_.context().get_executor();
    options_ = options;
    onLoop([&] {
      const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
      std::error_code ec;
      server_port_->Open(udp::v4(), ec);
      ASSERT_FALSE(ec) << ec.message();
      server_port_->socket().bind(loopback);
      server_local_ = server_port_->socket().local_endpoint();
      client_port_->Open(udp::v4(), ec);
      ASSERT_FALSE(ec) << ec.message();
      client_port_->socket().connect(server_local_);
      ClientOptions client;
      client.server_name = kServerName;
      client.pinned_pem = options->certificate_pem;
      client.password = kPassword;
      auto made = Session::Client(strand_, client_port_, client_port_->socket().local_endpoint(),
                                  server_local_, client);
      ASSERT_TRUE(made) << made.error().Text();
      client_ = *made;
      asio::co_spawn(strand_, serverLoop(), asio::detached);
      asio::co_spawn(strand_, clientLoop(), asio::detached);
    });
    auto ready = onLoop([&] {
      return asio::co_spawn(strand_, client_->WaitReady(), asio::use_future);
    });
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    const auto err = ready.get();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(server_);
  }

  void TearDown() override {
    onLoop([&] {
      if (client_) client_->Close(base::Error("test over"));
      if (server_) server_->Close(base::Error("test over"));
      std::error_code ignored;
      server_port_->socket().close(ignored);
      client_port_->socket().close(ignored);
      handler_->conns.clear();
    });
    // The sessions' own coroutines keep them alive and the server calls back into this
    // fixture; let those end before the fixture goes.
    EXPECT_TRUE(eventually([&] { return client_.use_count() == 1 && server_.use_count() == 1; }));
  }

  // SessionHost.
  void AddConnectionID(std::vector<std::uint8_t> cid, void*) override {
    if (added_.empty()) first_id_ = cid;
    added_.push_back(cid);
    ids_.insert(std::move(cid));
  }
  void RemoveConnectionID(const std::vector<std::uint8_t>& cid, void*) override {
    ids_.erase(cid);
    removed_.push_back(cid);
  }
  void RemoveSession(void*) override { ids_.clear(); }

  // Runs `f` on the loop's strand and returns what it returns.
  template <typename F>
  auto onLoop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    asio::post(strand_, [&task] { task(); });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not answer";
      std::abort();  // a hang: nothing sensible can follow
    }
    return future.get();
  }

  // Waits until `check` (run on the loop) holds, up to a generous bound.
  template <typename F>
  bool eventually(F check) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (onLoop(check)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  base::IoRuntime runtime_{1};
  Strand strand_ = asio::make_strand(runtime_.context().get_executor());
  std::shared_ptr<KeepingHandler> handler_ = std::make_shared<KeepingHandler>();
  std::shared_ptr<const ServerOptions> options_;
  std::shared_ptr<PacketPort> server_port_ = std::make_shared<PacketPort>(strand_, std::nullopt);
  std::shared_ptr<PacketPort> client_port_ = std::make_shared<PacketPort>(strand_, std::nullopt);
  udp::endpoint server_local_;
  std::shared_ptr<Session> client_, server_;
  std::set<Bytes> ids_;
  std::vector<Bytes> added_, removed_;
  Bytes first_id_;

 private:
  asio::awaitable<void> serverLoop() {
    Bytes buffer(65536);
    udp::endpoint from;
    for (;;) {
      Received got;
      const std::error_code ec = co_await server_port_->Receive(buffer, from, got);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      server_port_->ForEachPacket(buffer, got, [&](std::span<const std::uint8_t> packet) {
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(),
                                          Session::kCidLength) != 0) {
          return;
        }
        if (ids_.contains(Bytes(vc.dcid, vc.dcid + vc.dcidlen))) {
          server_->OnPacket(packet, from);
        } else if (!server_) {
          auto made =
              Session::Server(strand_, server_port_, server_local_, from, packet, options_, this);
          if (!made) return;
          server_ = *made;
          server_->OnPacket(packet, from);
        }
      });
    }
  }

  asio::awaitable<void> clientLoop() {
    Bytes buffer(65536);
    udp::endpoint from;
    for (;;) {
      Received got;
      const std::error_code ec = co_await client_port_->Receive(buffer, from, got);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      client_port_->ForEachPacket(buffer, got, [&](std::span<const std::uint8_t> packet) {
        client_->OnPacket(packet, from);
      });
    }
  }
};

TEST_F(SessionTest, RequestsEndedEarlyLeaveNothingBehind) {
  // Headers of requests that never end normally, as anyone may send before authenticating.
  std::vector<std::int64_t> streams;
  for (int i = 0; i < 20; ++i) {
    const auto id = onLoop([&] {
      return SessionTestAccess::sendOnNewStream(*client_, authHeaders("guess " + std::to_string(i)));
    });
    ASSERT_GE(id, 0);
    streams.push_back(id);
  }
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::pendingRequests(*server_) == 20; }));
  for (const auto id : streams) onLoop([&] { SessionTestAccess::resetStream(*client_, id); });
  EXPECT_TRUE(eventually([&] { return SessionTestAccess::pendingRequests(*server_) == 0; }))
      << onLoop([&] { return SessionTestAccess::pendingRequests(*server_); }) << " left";
  EXPECT_FALSE(onLoop([&] { return server_->dead(); }));
}

TEST_F(SessionTest, LongRequestFieldsAreNotKept) {
  const std::string long_auth = std::string(kPassword) + std::string(5000, 'x');
  const auto id = onLoop([&] {
    return SessionTestAccess::sendOnNewStream(*client_, authHeaders(long_auth));
  });
  ASSERT_GE(id, 0);
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::pendingRequests(*server_) == 1; }));
  EXPECT_LE(onLoop([&] { return SessionTestAccess::longestPendingField(*server_); }), 1024U);
}

TEST_F(SessionTest, RetiredConnectionIDsAreGivenBack) {
  ASSERT_FALSE(first_id_.empty());
  // The server hands out spare ids just after the handshake; wait until one is there.
  ASSERT_TRUE(eventually(
      [&] { return SessionTestAccess::moveToNextConnectionID(*client_) == 0; }));
  EXPECT_TRUE(eventually([&] { return !ids_.contains(first_id_); }));
  EXPECT_EQ(onLoop([&] { return removed_; }), std::vector<Bytes>{first_id_});
  EXPECT_FALSE(onLoop([&] { return server_->dead() || client_->dead(); }));
}

TEST_F(SessionTest, DatagramSessionsPerClientAreCapped) {
  auto datagram = [](std::uint32_t session) {
    UDPMessage message;
    message.session = session;
    message.address = "10.0.0.1:53";
    message.payload = {1, 2, 3};
    return message.Encode();
  };
  onLoop([&] {
    for (std::uint32_t id = 1; id <= 1100; ++id) {
      SessionTestAccess::receiveDatagram(*server_, datagram(id));
    }
  });
  EXPECT_EQ(onLoop([&] { return SessionTestAccess::udpSessions(*server_); }), 1024U);
  ASSERT_TRUE(eventually([&] { return handler_->conns.size() == 1024; }));
  // Once one ends, a new one is taken again.
  onLoop([&] { handler_->conns.erase(handler_->conns.begin()); });
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::udpSessions(*server_) == 1023; }));
  onLoop([&] { SessionTestAccess::receiveDatagram(*server_, datagram(5000)); });
  EXPECT_EQ(onLoop([&] { return SessionTestAccess::udpSessions(*server_); }), 1024U);
  EXPECT_TRUE(eventually([&] { return handler_->conns.size() == 1024; }));
}

}  // namespace
}  // namespace brae::core::hysteria2
