#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>

#include "base/format.h"
#include "core/vless/config.h"
#include "core/vless/net.h"
#include "core/vless/reality.h"
#include "core/vless/session.h"
#include "core/vless/vless.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace brae::core::vless {
namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// Opens VLESS flows to the configured server; shared by the outbound and its datagram
// sessions, which may outlive it.
class Dialer {
 public:
  Dialer(ClientConfig config, Environment env) : config_(std::move(config)), env_(std::move(env)) {}

  asio::awaitable<base::Result<std::unique_ptr<VlessStream>>> Open(const Address& to,
                                                                   std::uint8_t command) const {
    Bytes check;
    if (auto err = EncodeAddress(to, check)) co_return err;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kHandshakeTimeout);
    auto raced = co_await (Connect() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return base::Errorf("vless: handshake with %s timed out", config_.server.String());
    }
    auto conn = std::move(std::get<0>(raced));
    if (!conn) co_return conn.error();
    // UDP flows go without Vision: it only pays off for TLS carried over TCP.
    const bool vision = command == kCommandTcp && config_.flow == kFlowVision;
    Bytes request = EncodeRequest(config_.user, vision ? config_.flow : std::string(), command, to);
    co_return std::make_unique<VlessStream>(std::move(*conn), Side::kClient, config_.user, vision,
                                            std::move(request));
  }

  asio::awaitable<base::Result<std::shared_ptr<TlsConn>>> Connect() const {
    auto socket = co_await DialTcp(
        config_.server, env_.bind_interface.empty() ? config_.bind_interface : env_.bind_interface);
    if (!socket) co_return socket.error();
    auto conn = std::make_shared<TlsConn>(std::move(*socket));
    auto auth_key = std::make_shared<Bytes>();
    TlsClientConfig tls;
    tls.server_name = config_.server_name;
    tls.session_id = [this, auth_key](ByteView hello, ByteView private_key) -> base::Result<Bytes> {
      const auto now = static_cast<std::uint32_t>(std::time(nullptr));
      auto sealed = reality::Seal(hello, private_key, config_.public_key, config_.short_id, now);
      if (!sealed) return sealed.error();
      *auth_key = sealed->auth_key;
      return sealed->session_id;
    };
    tls.verify_chain = [auth_key](const std::vector<Bytes>& chain) {
      return reality::VerifyChain(chain, *auth_key);
    };
    if (auto err = co_await conn->ClientHandshake(tls)) {
      conn->Close();
      co_return base::Errorf("vless: handshake with %s: %w", config_.server.String(), err);
    }
    co_return conn;
  }

  ClientConfig config_;
  Environment env_;
};

// A plain VLESS UDP flow reaches one destination; this opens one flow per destination and
// merges what comes back.
class MultiPacketConn final : public PacketConn {
 public:
  MultiPacketConn(std::shared_ptr<const Dialer> dialer, asio::any_io_executor executor)
      : dialer_(std::move(dialer)), shared_(std::make_shared<Shared>(executor)) {}
  ~MultiPacketConn() override { Close(); }

  base::Error Add(const Address& to, std::unique_ptr<VlessStream> stream) {
    auto conn = std::make_shared<VlessPacketConn>(std::move(stream), to);
    shared_->sessions[to.String()] = conn;
    asio::co_spawn(shared_->arrived.get_executor(), Receive(shared_, to.String(), conn),
                   asio::detached);
    return {};
  }

  asio::awaitable<base::Result<Packet>> ReadFrom(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (!shared_->queue.empty()) {
        auto [from, payload] = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        const std::size_t n = std::min(buffer.size(), payload.size());
        std::copy_n(payload.begin(), n, buffer.begin());
        co_return Packet{n, std::move(from)};
      }
      if (shared_->closed) co_return base::Error("vless: datagram session closed");
      if (shared_->sessions.empty() && shared_->failure) co_return shared_->failure;
      shared_->arrived.expires_at(asio::steady_timer::time_point::max());
      co_await shared_->arrived.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<base::Error> WriteTo(std::span<const std::uint8_t> payload,
                                       const Address& to) override {
    if (shared_->closed) co_return base::Error("vless: datagram session closed");
    auto it = shared_->sessions.find(to.String());
    if (it == shared_->sessions.end()) {
      auto stream = co_await dialer_->Open(to, kCommandUdp);
      if (!stream) co_return stream.error();
      if (shared_->closed) {
        (*stream)->Close();
        co_return base::Error("vless: datagram session closed");
      }
      Add(to, std::move(*stream));
      it = shared_->sessions.find(to.String());
    }
    const auto session = it->second;
    co_return co_await session->WriteTo(payload, to);
  }

  void Close() override {
    if (shared_->closed) return;
    shared_->closed = true;
    for (auto& [key, session] : shared_->sessions) session->Close();
    shared_->arrived.cancel();
  }

 private:
  static constexpr std::size_t kQueueLimit = 1024;
  struct Shared {
    explicit Shared(asio::any_io_executor executor) : arrived(std::move(executor)) {}
    std::deque<std::pair<Address, Bytes>> queue;
    std::map<std::string, std::shared_ptr<VlessPacketConn>> sessions;
    asio::steady_timer arrived;
    base::Error failure;
    bool closed = false;
  };

  static asio::awaitable<void> Receive(std::shared_ptr<Shared> shared, std::string key,
                                       std::shared_ptr<VlessPacketConn> conn) {
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
      auto packet = co_await conn->ReadFrom(buffer);
      if (!packet) {
        const auto it = shared->sessions.find(key);
        if (it != shared->sessions.end() && it->second == conn) shared->sessions.erase(it);
        if (!shared->failure || !packet.error().SameAs(ErrEOF)) shared->failure = packet.error();
        shared->arrived.cancel();
        co_return;
      }
      // Datagrams may be lost; past the limit the oldest go first.
      if (shared->queue.size() >= kQueueLimit) shared->queue.pop_front();
      shared->queue.emplace_back(packet->from, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(packet->size)));
      shared->arrived.cancel();
    }
  }

  std::shared_ptr<const Dialer> dialer_;
  std::shared_ptr<Shared> shared_;
};

class Client final : public Outbound {
 public:
  Client(ClientConfig config, Environment env)
      : executor_(env.executor), dialer_(std::make_shared<Dialer>(std::move(config), std::move(env))) {}

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> DialStream(Address to) override {
    auto stream = co_await dialer_->Open(to, kCommandTcp);
    if (!stream) co_return stream.error();
    co_return std::unique_ptr<Stream>(std::move(*stream));
  }

  asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Address to) override {
    auto stream = co_await dialer_->Open(to, kCommandUdp);
    if (!stream) co_return stream.error();
    auto conn = std::make_unique<MultiPacketConn>(dialer_, executor_);
    conn->Add(to, std::move(*stream));
    co_return std::unique_ptr<PacketConn>(std::move(conn));
  }

  void Close() override {}

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const Dialer> dialer_;
};

}  // namespace

core::OutboundType OutboundType() {
  core::OutboundType type;
  type.name = "vless";
  type.check = [](const nlohmann::json& config) { return ParseClientConfig(config).error(); };
  type.create = [](const nlohmann::json& config,
                   const Environment& env) -> base::Result<std::unique_ptr<Outbound>> {
    auto parsed = ParseClientConfig(config);
    if (!parsed) return parsed.error();
    return std::unique_ptr<Outbound>(std::make_unique<Client>(std::move(*parsed), env));
  };
  return type;
}

}  // namespace brae::core::vless
