#include "core/direct_outbound.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <map>
#include <unordered_set>

#include "base/addr.h"
#include "base/format.h"
#include "core/bind_interface.h"
#include "core/check.h"
#include "core/tcp_stream.h"
#include "entry/io.h"

namespace brae::core {
namespace {

using namespace std::chrono_literals;
using entry::kNoThrow;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr auto kDialTimeout = 10s;

base::Error checkDirect(const nlohmann::json& config) {
  MemberCheck check(config);
  check.Only({"type", "tag", "bind_interface"}).String("bind_interface", Presence::optional);
  return check.error();
}

base::Error bindSocket(auto& socket, bool ipv6, const std::string& interface) {
  if (interface.empty()) return {};
  return BindToInterface(static_cast<std::uintptr_t>(socket.native_handle()), ipv6, interface);
}

// Datagrams to any destination from one socket: dual-stack where the system has IPv6.
class DirectPacketConn final : public PacketConn {
 public:
  DirectPacketConn(udp::socket socket, bool dualStack)
      : socket_(std::move(socket)), dualStack_(dualStack), resolver_(socket_.get_executor()) {}
  ~DirectPacketConn() override { Close(); }

  asio::awaitable<base::Result<Packet>> ReadFrom(std::span<std::uint8_t> buffer) override {
    udp::endpoint sender;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()),
                                                       sender, kNoThrow);
    if (ec) co_return entry::netError("read", "udp", "", ec);
    co_return Packet{n, Address{entry::fromAddress(sender.address()).String(), sender.port()}};
  }

  asio::awaitable<base::Error> WriteTo(std::span<const std::uint8_t> payload,
                                       const Address& to) override {
    auto target = co_await endpointOf(to);
    if (!target) co_return target.error();
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()),
                                                  *target, kNoThrow);
    if (ec) co_return entry::netError("write", "udp", to.String(), ec);
    co_return base::Error{};
  }

  void Close() override {
    std::error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
  }

 private:
  asio::ip::address usable(asio::ip::address address) const {
    if (dualStack_ && address.is_v4()) {
      return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
    }
    return address;
  }

  // Names are looked up once per session.
  asio::awaitable<base::Result<udp::endpoint>> endpointOf(const Address& to) {
    if (const auto ip = base::IP::Parse(to.host)) {
      const auto address = entry::toAddress(*ip);
      if (address.is_v6() && !dualStack_ && !address.to_v6().is_v4_mapped()) {
        co_return entry::netError("write", "udp", to.String(), asio::error::address_family_not_supported);
      }
      co_return udp::endpoint(usable(address), to.port);
    }
    if (const auto it = names_.find(to.host); it != names_.end()) {
      co_return udp::endpoint(it->second, to.port);
    }
    auto [ec, results] = co_await resolver_.async_resolve(
        dualStack_ ? udp::v6() : udp::v4(), to.host, "", 
        dualStack_ ? udp::resolver::v4_mapped | udp::resolver::all_matching
                   : udp::resolver::flags(), kNoThrow);
    if (ec || results.empty()) {
      co_return base::Errorf("lookup %s: %s", to.host,
                             ec ? entry::errorText(ec) : std::string("no such host"));
    }
    const auto address = usable(results.begin()->endpoint().address());
    names_.emplace(to.host, address);
    co_return udp::endpoint(address, to.port);
  }

  udp::socket socket_;
  const bool dualStack_;
  udp::resolver resolver_;
  std::map<std::string, asio::ip::address, std::less<>> names_;
};

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(const Environment& env) : executor_(env.executor), interface_(env.bind_interface) {}
  ~DirectOutbound() override { Close(); }

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> DialStream(Address to) override {
    if (closed_) co_return base::Error("core: direct: outbound closed");
    Dial dial(executor_);
    dials_.insert(&dial);
    auto result = co_await entry::untilDeadline(connect(dial, to),
                                                entry::Clock::now() + kDialTimeout);
    dials_.erase(&dial);
    if (!result) {
      co_return entry::netError("dial", "tcp", to.String(), asio::error::timed_out);
    }
    co_return std::move(*result);
  }

  asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Address /*to*/) override {
    if (closed_) co_return base::Error("core: direct: outbound closed");
    udp::socket socket(executor_);
    std::error_code ec;
    // One dual-stack socket reaches both families; without IPv6 an IPv4 socket serves.
    bool dualStack = true;
    socket.open(udp::v6(), ec);
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      std::error_code ignored;
      socket.close(ignored);
      dualStack = false;
      socket.open(udp::v4(), ec);
    }
    if (ec) co_return entry::netError("listen", "udp", "", ec);
    if (auto err = bindSocket(socket, dualStack, interface_)) co_return err;
    entry::ignoreUdpConnReset(socket);
    co_return std::unique_ptr<PacketConn>(
        std::make_unique<DirectPacketConn>(std::move(socket), dualStack));
  }

  void Close() override {
    closed_ = true;
    for (auto* dial : dials_) {
      std::error_code ignored;
      dial->resolver.cancel();
      dial->socket.close(ignored);
    }
  }

 private:
  // A dial in progress, so that Close can cut it.
  struct Dial {
    explicit Dial(const asio::any_io_executor& executor) : resolver(executor), socket(executor) {}
    tcp::resolver resolver;
    tcp::socket socket;
  };

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> connect(Dial& dial, Address to) {
    std::vector<tcp::endpoint> targets;
    if (const auto ip = base::IP::Parse(to.host)) {
      targets.emplace_back(entry::toAddress(*ip), to.port);
    } else {
      const std::string service = std::to_string(to.port);
      auto [ec, results] = co_await dial.resolver.async_resolve(to.host, service, kNoThrow);
      if (ec) co_return base::Errorf("lookup %s: %s", to.host, entry::errorText(ec));
      for (const auto& result : results) targets.push_back(result.endpoint());
      if (targets.empty()) co_return base::Errorf("lookup %s: no such host", to.host);
    }
    // Each address in turn, as the resolver ordered them.
    std::error_code last;
    for (const auto& target : targets) {
      if (closed_) break;
      std::error_code ec;
      dial.socket.open(target.protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      if (auto err = bindSocket(dial.socket, target.address().is_v6(), interface_)) {
        dial.socket.close(ec);
        co_return err;
      }
      auto [connect_ec] = co_await dial.socket.async_connect(target, kNoThrow);
      if (!connect_ec) {
        const std::string peer =
            base::JoinHostPort(target.address().to_string(), std::to_string(target.port()));
        auto socket = std::make_shared<tcp::socket>(std::move(dial.socket));
        co_return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(socket), peer));
      }
      last = connect_ec;
      dial.socket.close(ec);
    }
    if (closed_) co_return base::Error("core: direct: outbound closed");
    co_return entry::netError("dial", "tcp", to.String(), last);
  }

  const asio::any_io_executor executor_;
  const std::string interface_;
  bool closed_ = false;
  std::unordered_set<Dial*> dials_;
};

}  // namespace

OutboundType DirectOutboundType() {
  return {
      "direct",
      checkDirect,
      [](const nlohmann::json& /*config*/,
         const Environment& env) -> base::Result<std::unique_ptr<Outbound>> {
        return std::unique_ptr<Outbound>(std::make_unique<DirectOutbound>(env));
      },
  };
}

}  // namespace brae::core
