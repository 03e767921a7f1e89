// The client side: one QUIC connection per outbound, shared by its streams and datagram
// sessions, made again when it has died.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "core/bind_interface.h"
#include "core/hysteria2/hysteria2.h"
#include "core/hysteria2/options.h"
#include "core/hysteria2/session.h"

namespace brae::core::hysteria2 {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kBurst = 64;  // packets taken in before answering

// The socket leaves by `name` whatever the routing table says.
base::Error bindToInterface(udp::socket& socket, bool ipv6, const std::string& name) {
  const auto handle = static_cast<std::uintptr_t>(socket.native_handle());
  if (auto err = core::BindToInterface(handle, ipv6, name)) {
    return base::Errorf("hysteria2: bind to interface %q: %s", name, err.Text());
  }
  return {};
}

template <typename T>
asio::awaitable<T> onStrand(Strand strand, asio::awaitable<T> op) {
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto inner = boxed(std::move(op));
  auto result = co_await asio::co_spawn(strand, std::move(inner), asio::use_awaitable);
  co_return std::move(*result);
}

class Hysteria2Outbound final : public Outbound,
                                public std::enable_shared_from_this<Hysteria2Outbound> {
 public:
  Hysteria2Outbound(OutboundOptions options, const Environment& env)
      : options_(std::move(options)),
        env_(env),
        strand_(asio::make_strand(env.executor)),
        connect_wait_(strand_) {
    if (options_.bind_interface.empty()) options_.bind_interface = env.bind_interface;
  }

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> DialStream(Address to) override {
    const std::string target = to.String();
    auto op = dialStream(target);
    co_return co_await onStrand(strand_, std::move(op));
  }

  asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Address) override {
    auto op = dialPacket();
    co_return co_await onStrand(strand_, std::move(op));
  }

  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      if (self->session_) self->session_->Close(base::Error("hysteria2: outbound closed"));
      self->session_.reset();
      self->connect_wait_.cancel();
    });
  }

 private:
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> dialStream(std::string target) {
    const auto self = shared_from_this();
    auto session = co_await connected();
    if (!session) co_return session.error();
    auto stream = co_await (*session)->OpenProxyStream(target);
    if (!stream) co_return stream.error();
    co_return MakeStream(*session, *stream);
  }

  asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> dialPacket() {
    const auto self = shared_from_this();
    auto session = co_await connected();
    if (!session) co_return session.error();
    if (!(*session)->udp_enabled()) co_return base::Error("hysteria2: the server does not relay udp");
    co_return MakePacketConn(*session, (*session)->OpenUdpSession());
  }

  // The live, authenticated session, made when there is none.
  asio::awaitable<base::Result<std::shared_ptr<Session>>> connected() {
    for (;;) {
      if (closed_) co_return base::Error("hysteria2: outbound closed");
      if (session_ && !session_->dead()) {
        auto session = session_;
        if (auto err = co_await session->WaitReady()) co_return err;
        co_return session;
      }
      if (!connecting_) break;
      co_await waitSignal(connect_wait_);
    }
    connecting_ = true;
    auto made = co_await connect();
    connecting_ = false;
    connect_wait_.cancel();
    if (!made) co_return made.error();
    if (closed_) {
      (*made)->Close(base::Error("hysteria2: outbound closed"));
      co_return base::Error("hysteria2: outbound closed");
    }
    session_ = *made;
    if (auto err = co_await session_->WaitReady()) co_return err;
    co_return session_;
  }

  asio::awaitable<base::Result<std::shared_ptr<Session>>> connect() {
    const std::string where = base::Sprintf("%s:%d", options_.server, options_.server_port);
    udp::resolver resolver(strand_);
    auto [ec, results] = co_await resolver.async_resolve(
        options_.server, std::to_string(options_.server_port), kNoThrow);
    if (ec || results.empty()) {
      co_return base::Errorf("hysteria2: resolve %s: %s", options_.server,
                             ec ? ec.message() : std::string("no address"));
    }
    const udp::endpoint server = results.begin()->endpoint();
    std::optional<Salamander> obfs;
    if (options_.obfs_password) obfs.emplace(*options_.obfs_password);
    auto port = std::make_shared<PacketPort>(strand_, std::move(obfs));
    std::error_code error;
    port->Open(server.protocol(), error);
    if (!error && !options_.bind_interface.empty()) {
      const bool ipv6 = server.protocol() == udp::v6();
      if (auto err = bindToInterface(port->socket(), ipv6, options_.bind_interface)) {
        co_return err;
      }
    }
    if (!error) port->Connect(server, error);
    if (error) co_return base::Errorf("hysteria2: udp %s: %s", where, error.message());
    const udp::endpoint local = port->socket().local_endpoint(error);
    if (error) co_return base::Errorf("hysteria2: udp %s: %s", where, error.message());

    ClientOptions client;
    client.server_name = options_.server_name;
    client.pinned_pem = options_.certificate_pem;
    client.password = options_.password;
    auto session = Session::Client(strand_, port, local, server, client);
    if (!session) co_return session.error();
    (*session)->SetOnDead([port] {
      std::error_code ignored;
      port->socket().close(ignored);
    });
    asio::co_spawn(strand_, readLoop(port, *session), asio::detached);
    co_return *session;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<PacketPort> port,
                                        std::shared_ptr<Session> session) {
    Bytes buffer(65536);
    udp::endpoint from;
    for (;;) {
      Received got;
      const std::error_code ec = co_await port->Receive(buffer, from, got);
      if (session->dead()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        session->Close(base::Errorf("hysteria2: udp: %s", ec.message()), false);
        break;
      }
      // Take what else has arrived before answering: one flush for the whole burst.
      for (std::size_t packets = 0; got.bytes > 0 && !session->dead();) {
        port->ForEachPacket(buffer, got, [&](std::span<const std::uint8_t> packet) {
          session->Receive(packet, from);
        });
        packets += (got.bytes + got.segment - 1) / got.segment;
        if (packets >= kBurst) break;
        got = port->TryReceive(buffer, from);
      }
      session->Flush();
    }
  }

  OutboundOptions options_;
  Environment env_;
  Strand strand_;
  asio::steady_timer connect_wait_;
  std::shared_ptr<Session> session_;
  bool connecting_ = false;
  bool closed_ = false;
};

// The registry owns outbounds through unique_ptr; the session machinery needs shared
// ownership, so the registry gets this thin owner.
class OutboundHandle final : public Outbound {
 public:
  explicit OutboundHandle(std::shared_ptr<Hysteria2Outbound> inner) : inner_(std::move(inner)) {}
  ~OutboundHandle() override { inner_->Close(); }
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> DialStream(Address to) override {
    return inner_->DialStream(std::move(to));
  }
  asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Address to) override {
    return inner_->DialPacket(std::move(to));
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<Hysteria2Outbound> inner_;
};

}  // namespace

core::OutboundType OutboundType() {
  core::OutboundType type;
  type.name = "hysteria2";
  type.check = [](const nlohmann::json& config) { return ParseOutbound(config).error(); };
  type.create = [](const nlohmann::json& config,
                   const Environment& env) -> base::Result<std::unique_ptr<Outbound>> {
    auto options = ParseOutbound(config);
    if (!options) return options.error();
    return std::unique_ptr<Outbound>(std::make_unique<OutboundHandle>(
        std::make_shared<Hysteria2Outbound>(std::move(*options), env)));
  };
  return type;
}

}  // namespace brae::core::hysteria2
