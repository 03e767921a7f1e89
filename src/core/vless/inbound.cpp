#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <map>

#include "base/addr.h"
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

using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kHelloTimeout = std::chrono::seconds(20);

struct Request {
  const ServerUser* user = nullptr;
  std::string flow;
  std::uint8_t command = 0;
  Address to;
};

// One record at a time: what follows the request may be Vision's, which may leave the TLS layer.
asio::awaitable<base::Error> ReadExact(TlsConn& conn, std::span<std::uint8_t> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    auto n = co_await conn.ReadOneRecord(buffer.subspan(have));
    if (!n) co_return n.error();
    have += *n;
  }
  co_return base::Error{};
}

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(ServerConfig config, Environment env, std::shared_ptr<Handler> handler)
      : config_(std::move(config)),
        env_(std::move(env)),
        handler_(std::move(handler)),
        acceptor_(env_.executor) {}

  base::Error Start() {
    std::error_code ec;
    const auto address = asio::ip::make_address(config_.listen.host, ec);
    if (ec) return base::Errorf("vless: listen address %q is not an IP address", config_.listen.host);
    const tcp::endpoint endpoint(address, config_.listen.port);
    acceptor_.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // Rebinding a port right after a close; on Windows the option would let others steal it.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::error_code ignored;
      acceptor_.close(ignored);
      const std::string why =
          ec == asio::error::address_in_use ? std::string("address already in use") : ec.message();
      return base::Errorf("vless: listen tcp %s: %s", config_.listen.String(), why);
    }
    asio::co_spawn(env_.executor, Accept(shared_from_this()), asio::detached);
    return {};
  }

  void Close() {
    closed_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    for (auto& [id, socket] : live_) socket->close(ignored);
  }

 private:
  // Keeps a socket on the list that Close() ends.
  class Tracked {
   public:
    Tracked(ServerState& state, tcp::socket& socket) : state_(state), id_(++state.next_id_) {
      state_.live_[id_] = &socket;
    }
    ~Tracked() { state_.live_.erase(id_); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    ServerState& state_;
    std::uint64_t id_;
  };

  void Log(std::string_view level, const std::string& message) const {
    if (env_.log) env_.log(level, message);
  }

  static asio::awaitable<void> Accept(std::shared_ptr<ServerState> self) {
    while (!self->closed_) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kNoThrow);
      if (ec) {
        if (self->closed_ || ec == asio::error::operation_aborted) break;
        continue;
      }
      asio::co_spawn(self->env_.executor, Serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<ServerState> self, tcp::socket socket) {
    std::optional<Tracked> tracked(std::in_place, *self, socket);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(self->env_.executor, kHelloTimeout);
    auto hello = std::make_unique<ReadHello>();
    auto raced = co_await (ReadClientHello(socket, *hello) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return;
    auto info = std::get<0>(raced) ? base::Result<tls::ClientHelloInfo>(std::get<0>(raced))
                                   : tls::ParseClientHello(hello->message);
    std::optional<reality::Opened> opened;
    if (info && (self->config_.server_name.empty() || info->server_name == self->config_.server_name)) {
      auto open = reality::Open(hello->message, *info, self->config_.private_key);
      if (open && std::find(self->config_.short_ids.begin(), self->config_.short_ids.end(),
                            open->short_id) != self->config_.short_ids.end()) {
        opened = std::move(*open);
      }
    }
    if (!opened) {
      if (hello->raw.empty()) co_return;
      co_await self->Fallback(socket, hello->raw);
      co_return;
    }
    tracked.reset();
    auto conn = std::make_shared<TlsConn>(std::move(socket));
    Tracked tracked_conn(*self, conn->socket());
    TlsServerConfig tls;
    tls.certificate = self->cert_.For(opened->auth_key);
    tls.ed25519_private = self->cert_.private_key();
    if (auto err = co_await conn->ServerHandshake(tls, *info, hello->message)) {
      self->Log("debug", base::Sprintf("vless: handshake: %s", err.Text()));
      co_return;
    }
    auto request = co_await self->ReadRequest(*conn);
    if (!request) {
      self->Log("warn", base::Sprintf("vless: %s", request.error().Text()));
      co_return;
    }
    const bool vision = request->flow == kFlowVision;
    auto stream = std::make_unique<VlessStream>(conn, Side::kServer, request->user->id, vision,
                                                Bytes{});
    if (request->command == kCommandTcp) {
      co_await self->handler_->HandleStream(std::move(stream), request->to);
    } else {
      co_await self->handler_->HandlePackets(
          std::make_unique<VlessPacketConn>(std::move(stream), request->to));
    }
  }

  asio::awaitable<base::Result<Request>> ReadRequest(TlsConn& conn) {
    std::array<std::uint8_t, 18> head{};
    if (auto err = co_await ReadExact(conn, head)) co_return err;
    if (head[0] != 0) co_return base::Errorf("unknown request version %d", head[0]);
    Request request;
    static_assert(std::tuple_size_v<Uuid> + 2 == std::tuple_size_v<decltype(head)>);
    // Every user is compared in full, in constant time: timing tells nothing about the ids.
    for (const ServerUser& user : config_.users) {
      if (CRYPTO_memcmp(user.id.data(), head.data() + 1, user.id.size()) == 0) request.user = &user;
    }
    if (request.user == nullptr) co_return base::Error("unknown user id");
    Bytes addons(head[17]);
    if (auto err = co_await ReadExact(conn, addons)) co_return err;
    auto flow = ParseAddonsFlow(addons);
    if (!flow) co_return flow.error();
    request.flow = *flow;
    std::array<std::uint8_t, 4> target{};
    if (auto err = co_await ReadExact(conn, target)) co_return err;
    request.command = target[0];
    request.to.port = static_cast<std::uint16_t>((target[1] << 8) | target[2]);
    if (target[3] == 1 || target[3] == 3) {
      Bytes raw(target[3] == 1 ? 4 : 16);
      if (auto err = co_await ReadExact(conn, raw)) co_return err;
      std::array<std::uint8_t, 16> bytes{};
      if (raw.size() == 4) {
        request.to.host = base::IP::V4(raw[0], raw[1], raw[2], raw[3]).String();
      } else {
        std::copy(raw.begin(), raw.end(), bytes.begin());
        request.to.host = base::IP::V6(bytes).String();
      }
    } else if (target[3] == 2) {
      std::array<std::uint8_t, 1> length{};
      if (auto err = co_await ReadExact(conn, length)) co_return err;
      Bytes name(length[0]);
      if (auto err = co_await ReadExact(conn, name)) co_return err;
      request.to.host.assign(name.begin(), name.end());
    } else {
      co_return base::Errorf("unknown address type %d", target[3]);
    }
    if (request.command != kCommandTcp && request.command != kCommandUdp) {
      co_return base::Errorf("unsupported command %d", request.command);
    }
    const bool user_vision = request.user->flow == kFlowVision;
    if (request.flow == kFlowVision && !user_vision) {
      co_return base::Error("user may not use flow \"xtls-rprx-vision\"");
    }
    if (request.flow == kFlowVision && request.command == kCommandUdp) {
      co_return base::Error("flow \"xtls-rprx-vision\" does not carry UDP");
    }
    if (user_vision && request.flow.empty() && request.command == kCommandTcp) {
      co_return base::Error("user must use flow \"xtls-rprx-vision\" for TCP");
    }
    co_return request;
  }

  asio::awaitable<void> Fallback(tcp::socket& client, const Bytes& already_read) {
    auto upstream = co_await DialTcp(config_.fallback, "");
    if (!upstream) {
      Log("warn", base::Sprintf("vless: fallback: %s", upstream.error().Text()));
      co_return;
    }
    Tracked tracked(*this, *upstream);
    auto [ec, n] = co_await asio::async_write(*upstream, asio::buffer(already_read), kNoThrow);
    if (ec) co_return;
    co_await Splice(client, *upstream);
  }

  ServerConfig config_;
  Environment env_;
  std::shared_ptr<Handler> handler_;
  reality::TemporaryCertificate cert_;
  tcp::acceptor acceptor_;
  std::map<std::uint64_t, tcp::socket*> live_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

class Server final : public Inbound {
 public:
  explicit Server(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ~Server() override { Close(); }
  base::Error Start() override { return state_->Start(); }
  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace

core::InboundType InboundType() {
  core::InboundType type;
  type.name = "vless";
  type.check = [](const nlohmann::json& config) { return ParseServerConfig(config).error(); };
  type.create = [](const nlohmann::json& config, const Environment& env,
                   std::shared_ptr<Handler> handler) -> base::Result<std::unique_ptr<Inbound>> {
    auto parsed = ParseServerConfig(config);
    if (!parsed) return parsed.error();
    if (!handler) return base::Error("vless: inbound needs a handler");
    return std::unique_ptr<Inbound>(std::make_unique<Server>(
        std::make_shared<ServerState>(std::move(*parsed), env, std::move(handler))));
  };
  return type;
}

}  // namespace brae::core::vless
