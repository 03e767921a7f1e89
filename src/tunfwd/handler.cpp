#include "tunfwd/handler.h"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "entry/dial.h"
#include "entry/splice.h"

namespace brae::tunfwd {

const char* const kErrInvalidPort = "tunfwd: invalid socks port";
const char* const kErrIPv4Only = "tunfwd: the lines carry IPv4 only";
const char* const kErrCannotDeliver = "tunfwd: udp flow cannot deliver packets";

namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;

class EntryStream final : public Duplex {
 public:
  explicit EntryStream(entry::Stream stream) : stream_(std::move(stream)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return stream_.Read(buffer); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return stream_.Write(data); }
  base::Error CloseWrite() override { return stream_.CloseWrite(); }
  base::Error Close() override { return stream_.Close(); }
#ifdef __linux__
  int NativeSocket() const override { return static_cast<int>(stream_.NativeHandle()); }
#endif

 private:
  entry::Stream stream_;
};

class EntryAssociation final : public Association {
 public:
  explicit EntryAssociation(entry::PacketConn conn) : conn_(std::move(conn)) {}
  base::Result<entry::PacketConn::Datagram> ReadFrom(std::span<std::uint8_t> buffer) override {
    return conn_.ReadFrom(buffer);
  }
  base::Error WriteTo(std::span<const std::uint8_t> payload, const entry::UdpAddr& to) override {
    return conn_.WriteTo(payload, to).error();
  }
  base::Error Close() override { return conn_.Close(); }

 private:
  entry::PacketConn conn_;
};

#ifdef __linux__
// The bytes of a flow move between the two sockets inside the system, through a pipe, instead
// of being copied out and back in: a TCP flow through the adapter otherwise crosses user space
// twice more than one through the entry port.
constexpr std::size_t kPipeSize = 1 << 20;

base::Error sysError(const char* call) { return base::Errorf("tunfwd: %s: %s", call, std::strerror(errno)); }

// Waits until `fd` is ready for `events`; false when it failed or was hung up.
bool await(int fd, short events) {
  pollfd ready{fd, events, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return (ready.revents & (POLLERR | POLLNVAL)) == 0;
}

// Moves bytes from one socket to the other until `from` ends (no error) or either fails.
base::Error splice(int from, int to) {
  const entry::SplicePipe pipe(kPipeSize);
  if (!pipe.ok()) return sysError("pipe");
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    const auto got = ::splice(from, nullptr, pipe.in(), nullptr, kPipeSize, kFlags);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && await(from, POLLIN)) continue;
      return sysError("splice");
    }
    for (auto left = got; left > 0;) {
      const auto sent = entry::spliceToSocket(pipe.out(), to, static_cast<std::size_t>(left), kFlags);
      if (sent > 0) {
        left -= sent;
      } else if (sent < 0 && errno != EINTR && !(errno == EAGAIN && await(to, POLLOUT))) {
        return sysError("splice");
      }
    }
  }
}

// A TCP flow relayed inside the system. Neither stream is closed while a direction may still
// use its socket: ending the flow shuts both sockets down, which wakes the other direction,
// and the last direction to leave closes the streams and reports the end.
class SplicedFlow {
 public:
  SplicedFlow(std::shared_ptr<Duplex> tun, std::shared_ptr<Duplex> upstream, OnClose onClose)
      : tun_(std::move(tun)), upstream_(std::move(upstream)), onClose_(std::move(onClose)) {}

  // The application's direction: its clean end only half-closes the upstream, while the end
  // of a stream closed under it (the stack closing) ends the flow.
  void Up() {
    auto err = splice(tun_->NativeSocket(), upstream_->NativeSocket());
    if (!err && tun_->Closed()) err = base::Error("tunfwd: use of closed connection");
    if (err) {
      stop(err);
    } else {
      ::shutdown(upstream_->NativeSocket(), SHUT_WR);
    }
    leave();
  }
  // The upstream's direction: its end, clean or not, ends the flow.
  void Down() {
    stop(splice(upstream_->NativeSocket(), tun_->NativeSocket()));
    leave();
  }

 private:
  void stop(const base::Error& err) {
    std::call_once(stopped_, [&] {
      err_ = err;
      ::shutdown(tun_->NativeSocket(), SHUT_RDWR);
      ::shutdown(upstream_->NativeSocket(), SHUT_RDWR);
    });
  }
  void leave() {
    if (--inside_ > 0) return;
    [[maybe_unused]] auto tun_closed = tun_->Close();
    [[maybe_unused]] auto upstream_closed = upstream_->Close();
    if (onClose_) onClose_(err_);
  }

  const std::shared_ptr<Duplex> tun_;
  const std::shared_ptr<Duplex> upstream_;
  const OnClose onClose_;
  std::once_flag stopped_;
  base::Error err_;  // written once, before the last leave reads it
  std::atomic<int> inside_{2};
};

bool relaySpliced(const std::shared_ptr<Duplex>& tun, const std::shared_ptr<Duplex>& upstream, OnClose& onClose,
                  TaskGroup& tasks) {
  if (tun->NativeSocket() < 0 || upstream->NativeSocket() < 0) return false;
  auto flow = std::make_shared<SplicedFlow>(tun, upstream, std::move(onClose));
  tasks.Go([flow] { flow->Up(); });
  flow->Down();
  return true;
}
#endif

// Copies until the source ends (no error) or a read or write fails.
base::Error copy(Duplex& from, Duplex& to) {
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  while (true) {
    auto got = from.Read(buffer);
    if (!got.ok()) return got.error();
    if (*got == 0) return {};
    if (auto wrote = to.Write(std::span<const std::uint8_t>(buffer).first(*got)); !wrote.ok()) return wrote.error();
  }
}

void relayTCP(const std::shared_ptr<Duplex>& tun, const std::shared_ptr<Duplex>& upstream, OnClose onClose,
              TaskGroup& tasks) {
#ifdef __linux__
  if (relaySpliced(tun, upstream, onClose, tasks)) return;
#endif
  auto done = std::make_shared<std::once_flag>();
  auto finish = [tun, upstream, done, onClose = std::move(onClose)](const base::Error& err) {
    std::call_once(*done, [&] {
      [[maybe_unused]] auto tun_closed = tun->Close();
      [[maybe_unused]] auto upstream_closed = upstream->Close();
      if (onClose) onClose(err);
    });
  };
  tasks.Go([tun, upstream, finish] {
    const auto err = copy(*tun, *upstream);
    if (upstream->CanCloseWrite()) [[maybe_unused]] auto ignored = upstream->CloseWrite();
    // A clean end of the application's direction only half-closes the upstream.
    if (err) finish(err);
  });
  finish(copy(*upstream, *tun));
}

class UdpRelay final : public PacketHandler, public std::enable_shared_from_this<UdpRelay> {
 public:
  UdpRelay(std::shared_ptr<TunPacketConn> local, std::shared_ptr<Association> remote, OnClose onClose,
           std::optional<base::IP> resolver)
      : local_(std::move(local)), remote_(std::move(remote)), onClose_(std::move(onClose)), dns_(resolver) {}

  void NewPacketEx(std::optional<Bytes> buffer, const SocketAddr& destination) override {
    if (!buffer) return;
    const Bytes payload = std::move(*buffer);  // released when this call returns
    const auto to = dns_.Outgoing(payload, Unmap(destination));
    if (!to.ip || to.port == 0) return;
    if (auto err = remote_->WriteTo(payload, entry::UdpAddr{to.ip, to.port})) finish(err);
  }

  void EndFlow(const base::Error& err) override { finish(err); }

  void ReadReplies() {
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    while (true) {
      auto datagram = remote_->ReadFrom(buffer);
      if (!datagram.ok()) {
        finish(datagram.error());
        return;
      }
      if (datagram->size == 0 || !datagram->from.ip) continue;
      const auto size = std::min(datagram->size, kReplyBufferSize);
      Bytes reply(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      const auto source = dns_.Incoming(reply, SocketAddr{.ip = datagram->from.ip, .port = datagram->from.port});
      if (auto err = local_->WritePacket(std::move(reply), source)) {
        finish(err);
        return;
      }
    }
  }

  void finish(const base::Error& err) {
    std::call_once(once_, [&] {
      [[maybe_unused]] auto local_closed = local_->Close();
      [[maybe_unused]] auto remote_closed = remote_->Close();
      if (onClose_) onClose_(err);
    });
  }

 private:
  std::shared_ptr<TunPacketConn> local_;
  std::shared_ptr<Association> remote_;
  OnClose onClose_;
  std::once_flag once_;
  DnsRedirect dns_;
};

std::optional<std::uint16_t> queryID(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

}  // namespace

bool DnsRedirect::redirects(const std::optional<base::IP>& resolver, const SocketAddr& destination) {
  return resolver && destination.port == kDnsPort && destination.ip && destination.ip->IsV4();
}

SocketAddr DnsRedirect::Outgoing(std::span<const std::uint8_t> payload, const SocketAddr& destination) {
  if (!redirects(resolver_, destination) || destination.ip == resolver_) return destination;
  if (const auto id = queryID(payload)) {
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [&](const Pending& p) { return p.id == *id; });
    if (pending_.size() == kMaxPending) pending_.pop_front();
    pending_.push_back({*id, destination});
  }
  return SocketAddr{.ip = resolver_, .port = kDnsPort};
}

SocketAddr DnsRedirect::Incoming(std::span<const std::uint8_t> payload, const SocketAddr& source) {
  if (!resolver_ || source.ip != resolver_ || source.port != kDnsPort) return source;
  const auto id = queryID(payload);
  if (!id) return source;
  std::lock_guard lock(mu_);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == *id; });
  if (it == pending_.end()) return source;  // asked of the resolver itself
  SocketAddr asked = it->asked;
  pending_.erase(it);
  return asked;
}

SocketAddr DnsRedirect::Stream(const std::optional<base::IP>& resolver, const SocketAddr& destination) {
  if (!redirects(resolver, destination)) return destination;
  return SocketAddr{.ip = resolver, .port = kDnsPort};
}

std::string SocketAddr::String() const {
  const std::string host = ip ? ip->String() : name;
  return base::JoinHostPort(host, std::to_string(port));
}

SocketAddr Unmap(SocketAddr address) {
  // IP::String already prints a mapped address in dotted form; parse it back as plain IPv4.
  if (address.ip && address.ip->IsV4()) address.ip = base::IP::Parse(address.ip->String());
  return address;
}

Upstreams EntryUpstreams() {
  Upstreams upstreams;
  upstreams.dialStream = [](const base::Context& ctx, int port,
                            std::string_view target) -> base::Result<std::shared_ptr<Duplex>> {
    auto stream = entry::DialStream(ctx, port, target);
    if (!stream.ok()) return stream.error();
    return std::shared_ptr<Duplex>(std::make_shared<EntryStream>(std::move(stream).value()));
  };
  upstreams.associate = [](const base::Context& ctx, int port) -> base::Result<std::shared_ptr<Association>> {
    auto conn = entry::AssociateFor(ctx, port);
    if (!conn.ok()) return conn.error();
    return std::shared_ptr<Association>(std::make_shared<EntryAssociation>(std::move(conn).value()));
  };
  return upstreams;
}

SocksHandler::SocksHandler(int port, TaskGroup& tasks, Upstreams upstreams, std::optional<base::IP> resolver)
    : port_(port), tasks_(tasks), upstreams_(std::move(upstreams)), resolver_(resolver) {}

base::Error SocksHandler::PrepareConnection(std::string_view /*network*/, const SocketAddr& /*source*/,
                                            const SocketAddr& destination) const {
  if (destination.ip && !destination.ip->IsV4()) return base::Error(kErrIPv4Only);
  return {};
}

void SocksHandler::NewConnectionEx(const base::Context& ctx, std::shared_ptr<Duplex> conn, const SocketAddr& /*source*/,
                                   const SocketAddr& destination, OnClose onClose) {
  auto upstream = [&] {
    auto [dial_ctx, cancel] = base::Context::WithTimeout(ctx, kUpstreamTimeout);
    const auto target = DnsRedirect::Stream(resolver_, Unmap(destination));
    auto dialed = upstreams_.dialStream(dial_ctx, port_, target.String());
    cancel();
    return dialed;
  }();
  if (!upstream.ok()) {
    conn->ReportHandshakeFailure(upstream.error());
    [[maybe_unused]] auto ignored = conn->Close();
    if (onClose) onClose(upstream.error());
    return;
  }
  relayTCP(conn, *upstream, std::move(onClose), tasks_);
}

void SocksHandler::NewPacketConnectionEx(const base::Context& ctx, std::shared_ptr<TunPacketConn> conn,
                                         const SocketAddr& /*source*/, const SocketAddr& /*destination*/,
                                         OnClose onClose) {
  auto association = [&] {
    auto [associate_ctx, cancel] = base::Context::WithTimeout(ctx, kUpstreamTimeout);
    auto associated = upstreams_.associate(associate_ctx, port_);
    cancel();
    return associated;
  }();
  if (!association.ok()) {
    [[maybe_unused]] auto ignored = conn->Close();
    if (onClose) onClose(association.error());
    return;
  }
  auto relay = std::make_shared<UdpRelay>(conn, *association, std::move(onClose), resolver_);
  conn->ReportHandshakeSuccess();
  tasks_.Go([relay] { relay->ReadReplies(); });
  if (!conn->SetPacketHandler(relay)) relay->finish(base::Error(kErrCannotDeliver));
}

}  // namespace brae::tunfwd
