#include "core/socks_inbound.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "base/addr.h"
#include "base/format.h"
#include "core/check.h"
#include "core/tcp_stream.h"
#include "entry/io.h"
#include "entry/socks.h"

namespace brae::core {
namespace {

using namespace std::chrono_literals;
using entry::kNoThrow;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr auto kNegotiation = 10s;
constexpr auto kAcceptRetry = 20ms;
constexpr std::uint8_t kAtypV4 = 0x01;
constexpr std::uint8_t kAtypName = 0x03;
constexpr std::uint8_t kAtypV6 = 0x04;

base::Error checkSocks(const nlohmann::json& config) {
  MemberCheck check(config);
  check.Only({"type", "tag", "listen", "listen_port"})
      .Satisfies("listen", [](const nlohmann::json& v) { return listenProblem(v, true); })
      .Port("listen_port", Presence::required, true);
  return check.error();
}

// Writes the reply at once. The connection is fresh and its send buffer empty, so the write
// does not wait; being done in one step, it cannot interleave with the relay's writes.
void replyNow(tcp::socket& socket, std::uint8_t code) {
  std::error_code ignored;
  asio::write(socket, asio::buffer(entry::encodeReply(code, std::nullopt)), ignored);
}

// The client's end of a CONNECT: the success reply goes out when the relay first uses the
// stream (the destination has answered), a failure reply when it is closed unused.
class SocksStream final : public TcpStream {
 public:
  using TcpStream::TcpStream;
  ~SocksStream() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    replyOnce(entry::kReplySucceeded);
    co_return co_await TcpStream::ReadSome(buffer);
  }
  asio::awaitable<base::Error> WriteAll(std::span<const std::uint8_t> data) override {
    replyOnce(entry::kReplySucceeded);
    co_return co_await TcpStream::WriteAll(data);
  }
  asio::awaitable<base::Error> CloseWrite() override {
    replyOnce(entry::kReplySucceeded);
    co_return co_await TcpStream::CloseWrite();
  }
  void Close() override {
    replyOnce(entry::kReplyGeneralFailure);
    TcpStream::Close();
  }
  asio::ip::tcp::socket* RawSocket() override {
    replyOnce(entry::kReplySucceeded);
    return TcpStream::RawSocket();
  }

 private:
  void replyOnce(std::uint8_t code) {
    if (replied_) return;
    replied_ = true;
    if (socket().is_open()) replyNow(socket(), code);
  }

  bool replied_ = false;
};

void appendAddress(std::vector<std::uint8_t>& out, const Address& address) {
  if (const auto ip = base::IP::Parse(address.host)) {
    const auto& bytes = ip->Bytes();
    out.push_back(ip->IsV4() ? kAtypV4 : kAtypV6);
    out.insert(out.end(), ip->IsV4() ? bytes.begin() + 12 : bytes.begin(), bytes.end());
  } else {
    out.push_back(kAtypName);
    out.push_back(static_cast<std::uint8_t>(address.host.size()));
    out.insert(out.end(), address.host.begin(), address.host.end());
  }
  out.push_back(static_cast<std::uint8_t>(address.port >> 8));
  out.push_back(static_cast<std::uint8_t>(address.port & 0xFF));
}

// The datagram header RSV RSV FRAG ATYP ADDR PORT: the payload's offset and its address.
// Fragments are not supported.
std::optional<std::pair<std::size_t, Address>> parseHeader(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  std::size_t at = 4;
  Address address;
  switch (d[3]) {
    case kAtypV4:
      if (d.size() < at + 4 + 2) return std::nullopt;
      address.host = base::IP::V4(d[4], d[5], d[6], d[7]).String();
      at += 4;
      break;
    case kAtypV6: {
      if (d.size() < at + 16 + 2) return std::nullopt;
      std::array<std::uint8_t, 16> bytes{};
      std::copy_n(d.begin() + 4, 16, bytes.begin());
      address.host = base::IP::V6(bytes).String();
      at += 16;
      break;
    }
    case kAtypName: {
      if (d.size() < at + 1) return std::nullopt;
      const std::size_t length = d[at++];
      if (length == 0 || d.size() < at + length + 2) return std::nullopt;
      address.host.assign(d.begin() + static_cast<std::ptrdiff_t>(at),
                          d.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
      break;
    }
    default:
      return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
  return std::pair{at + 2, address};
}

// The client's side of a UDP association: it reads (payload, destination) and is written
// (payload, source). Only datagrams from the client's own address are taken; replies go to
// its latest sender.
class SocksPacketConn final : public PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<udp::socket> socket, asio::ip::address client)
      : socket_(std::move(socket)), client_(client) {}
  ~SocksPacketConn() override { Close(); }

  asio::awaitable<base::Result<Packet>> ReadFrom(std::span<std::uint8_t> buffer) override {
    for (;;) {
      udp::endpoint sender;
      auto [ec, n] = co_await socket_->async_receive_from(
          asio::buffer(buffer.data(), buffer.size()), sender, kNoThrow);
      if (ec) co_return entry::netError("read", "udp", "", ec);
      if (sender.address() != client_) continue;
      const auto header = parseHeader(buffer.first(n));
      if (!header) continue;  // malformed or fragmented: dropped
      sender_ = sender;
      const std::size_t size = n - header->first;
      std::memmove(buffer.data(), buffer.data() + header->first, size);
      co_return Packet{size, header->second};
    }
  }

  asio::awaitable<base::Error> WriteTo(std::span<const std::uint8_t> payload,
                                       const Address& from) override {
    if (!sender_) co_return base::Error{};  // nobody to deliver to yet
    if (from.host.size() > 255) co_return base::Error("core: socks: source name too long");
    std::vector<std::uint8_t> datagram{0, 0, 0};
    datagram.reserve(3 + 1 + 1 + from.host.size() + 2 + payload.size());
    appendAddress(datagram, from);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    auto [ec, n] = co_await socket_->async_send_to(asio::buffer(datagram), *sender_, kNoThrow);
    if (ec) co_return entry::netError("write", "udp", "", ec);
    co_return base::Error{};
  }

  void Close() override {
    std::error_code ignored;
    socket_->close(ignored);
  }

 private:
  const std::shared_ptr<udp::socket> socket_;
  const asio::ip::address client_;
  std::optional<udp::endpoint> sender_;
};

// The association lives as long as the client's control connection.
asio::awaitable<void> watchControl(tcp::socket& control, udp::socket& relay) {
  std::array<std::uint8_t, 256> discard{};
  for (;;) {
    auto [ec, n] = co_await control.async_read_some(asio::buffer(discard), kNoThrow);
    if (ec) break;
  }
  std::error_code ignored;
  relay.close(ignored);
}

asio::awaitable<void> carryPackets(Handler& handler, std::unique_ptr<PacketConn> conn,
                                   tcp::socket& control) {
  co_await handler.HandlePackets(std::move(conn));
  std::error_code ignored;
  control.close(ignored);
}

class SocksInbound final : public ListeningInbound {
 public:
  SocksInbound(const nlohmann::json& config, const Environment& env,
               std::shared_ptr<Handler> handler)
      : executor_(env.executor),
        log_(env.log),
        handler_(std::move(handler)),
        listen_(config.value("listen", std::string("127.0.0.1"))),
        requestedPort_(config.value("listen_port", 0)),
        name_("inbound/socks[" + config.value("tag", std::string("socks")) + "]"),
        acceptor_(executor_) {}

  ~SocksInbound() override { Close(); }

  base::Error Start() override {
    const std::string address = base::JoinHostPort(listen_, std::to_string(requestedPort_));
    const auto ip = base::IP::Parse(listen_);
    if (!ip) return base::Errorf("listen tcp %s: bad address", address);
    const tcp::endpoint endpoint(entry::toAddress(*ip), static_cast<std::uint16_t>(requestedPort_));
    std::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return entry::netError("listen", "tcp", address, ec);
#ifndef _WIN32
    // Rebinding a port right after a close; on Windows the option would let others steal it.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) return closeWith(entry::netError("listen", "tcp", address + ": bind", ec));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return closeWith(entry::netError("listen", "tcp", address + ": listen", ec));
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return closeWith(entry::netError("listen", "tcp", address, ec));
    asio::co_spawn(executor_, acceptLoop(), asio::detached);
    log_("info", base::Sprintf("%s: listening on %s", name_,
                               base::JoinHostPort(listen_, std::to_string(port_))));
    return {};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    for (auto* socket : controls_) socket->close(ignored);
    for (auto* socket : relays_) socket->close(ignored);
  }

  std::uint16_t Port() const override { return port_; }

 private:
  base::Error closeWith(base::Error err) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return err;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (closed_) co_return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than end the inbound.
        asio::steady_timer pause(executor_, kAcceptRetry);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      asio::co_spawn(executor_, session(std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  template <typename Socket>
  static std::shared_ptr<void> track(std::unordered_set<Socket*>& set, Socket* socket) {
    set.insert(socket);
    return std::shared_ptr<void>(nullptr, [&set, socket](void*) { set.erase(socket); });
  }

  asio::awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    if (closed_) co_return;
    const auto tracked = track(controls_, client.get());
    auto request = co_await entry::untilDeadline(entry::readRequest(*client),
                                                 entry::Clock::now() + kNegotiation);
    if (!request || !*request) {
      log_("debug", base::Sprintf("%s: negotiation failed: %v", name_,
                                  request ? request->error() : entry::ErrTimeout));
      co_return;
    }
    const entry::Request& r = request->value();
    std::error_code ec;
    const auto peer = client->remote_endpoint(ec);
    if (ec) co_return;
    switch (r.command) {
      case entry::kCommandConnect: {
        auto stream = std::make_unique<SocksStream>(
            client, base::JoinHostPort(peer.address().to_string(), std::to_string(peer.port())));
        // Named, not a temporary: GCC 12 mishandles temporaries passed into a co_await.
        Address to{r.host, r.port};
        co_await handler_->HandleStream(std::move(stream), std::move(to));
        break;
      }
      case entry::kCommandAssociate:
        co_await associate(*client, peer.address());
        break;
      default:
        replyNow(*client, entry::kReplyCommandNotSupported);
        break;
    }
  }

  asio::awaitable<void> associate(tcp::socket& control, const asio::ip::address& client) {
    using namespace asio::experimental::awaitable_operators;
    auto relay = std::make_shared<udp::socket>(executor_);
    std::error_code ec;
    const auto local = control.local_endpoint(ec);
    if (!ec) relay->open(local.protocol() == tcp::v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) relay->bind(udp::endpoint(local.address(), 0), ec);
    const auto bound = ec ? udp::endpoint{} : relay->local_endpoint(ec);
    if (ec) {
      replyNow(control, entry::kReplyGeneralFailure);
      co_return;
    }
    entry::ignoreUdpConnReset(*relay);
    const auto tracked = track(relays_, relay.get());
    if (auto err = co_await entry::writeReply(control, entry::kReplySucceeded,
                                              entry::fromEndpoint(bound))) {
      co_return;
    }
    auto conn = std::make_unique<SocksPacketConn>(relay, client);
    co_await (carryPackets(*handler_, std::move(conn), control) && watchControl(control, *relay));
  }

  const asio::any_io_executor executor_;
  const LogFunc log_;
  const std::shared_ptr<Handler> handler_;
  const std::string listen_;
  const int requestedPort_;
  const std::string name_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  // Open connections and relays, so that Close can cut them.
  std::unordered_set<tcp::socket*> controls_;
  std::unordered_set<udp::socket*> relays_;
};

}  // namespace

InboundType SocksInboundType() {
  return {
      "socks",
      checkSocks,
      [](const nlohmann::json& config, const Environment& env,
         std::shared_ptr<Handler> handler) -> base::Result<std::unique_ptr<Inbound>> {
        return std::unique_ptr<Inbound>(
            std::make_unique<SocksInbound>(config, env, std::move(handler)));
      },
  };
}

}  // namespace brae::core
