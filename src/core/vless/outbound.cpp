#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>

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

class Client final : public Outbound {
 public:
  Client(ClientConfig config, Environment env) : config_(std::move(config)), env_(std::move(env)) {}

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> DialStream(Address to) override {
    auto stream = co_await Open(to, kCommandTcp);
    if (!stream) co_return stream.error();
    co_return std::unique_ptr<Stream>(std::move(*stream));
  }

  asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Address to) override {
    auto stream = co_await Open(to, kCommandUdp);
    if (!stream) co_return stream.error();
    co_return std::unique_ptr<PacketConn>(
        std::make_unique<VlessPacketConn>(std::move(*stream), std::move(to)));
  }

  void Close() override {}

 private:
  asio::awaitable<base::Result<std::unique_ptr<VlessStream>>> Open(const Address& to,
                                                                   std::uint8_t command) {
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

  asio::awaitable<base::Result<std::shared_ptr<TlsConn>>> Connect() {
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
