#pragma once
// The flow handler the stack calls for every new flow: TCP flows go on as SOCKS5 CONNECTs to
// the entry port, UDP flows through a SOCKS5 UDP association of their own. Portable; the
// stack's side of a flow and the two upstream calls are interfaces, so that tests can drive
// every path without a device.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "entry/dial.h"
#include "tunfwd/packet.h"
#include "tunfwd/tasks.h"

namespace brae::tunfwd {

extern const char* const kErrInvalidPort;     // "tunfwd: invalid socks port"
extern const char* const kErrIPv4Only;        // "tunfwd: the lines carry IPv4 only"
extern const char* const kErrCannotDeliver;   // "tunfwd: udp flow cannot deliver packets"

inline constexpr std::size_t kReplyBufferSize = 16384;
inline constexpr std::size_t kReadBufferSize = 65536;
inline constexpr auto kUpstreamTimeout = std::chrono::seconds(20);

// A socket address: an IP (or a name) and a port.
struct SocketAddr {
  std::optional<base::IP> ip;
  std::string name;
  std::uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80", "name:80".
  std::string String() const;
};

// The end callback of a flow; an empty error is a clean end.
using OnClose = std::function<void(const base::Error&)>;

// A byte stream: the stack's side of a TCP flow, or the CONNECT through the entry port.
class Duplex {
 public:
  virtual ~Duplex() = default;
  // Some bytes; 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // Ends the sending direction; false when the stream cannot.
  virtual bool CanCloseWrite() const { return true; }
  virtual base::Error CloseWrite() = 0;
  virtual base::Error Close() = 0;
  // Tells the application that its connection failed (for TCP: a reset); false when this
  // stream cannot report it.
  virtual bool ReportHandshakeFailure(const base::Error&) { return false; }
  // The connected socket underneath, when the stream is one that the relay may move bytes on
  // directly (Linux: inside the system, without Read and Write); -1 otherwise. Such a stream
  // also says whether Close was called, since its socket then simply ends.
  virtual int NativeSocket() const { return -1; }
  virtual bool Closed() const { return false; }
};

// The datagrams of a UDP association through the entry port.
class Association {
 public:
  virtual ~Association() = default;
  virtual base::Result<entry::PacketConn::Datagram> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  virtual base::Error WriteTo(std::span<const std::uint8_t> payload, const entry::UdpAddr& to) = 0;
  virtual base::Error Close() = 0;
};

// Takes the outgoing datagrams of one UDP flow.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // `buffer` may be missing (ignored); it is released when the call returns.
  virtual void NewPacketEx(std::optional<Bytes> buffer, const SocketAddr& destination) = 0;
  // The stack ends the flow (idle, or closing): the relay finishes with `err`.
  virtual void EndFlow(const base::Error& err) = 0;
};

// The stack's side of one UDP flow.
class TunPacketConn {
 public:
  virtual ~TunPacketConn() = default;
  // Delivers a reply datagram from `source` to the application.
  virtual base::Error WritePacket(Bytes payload, const SocketAddr& source) = 0;
  virtual base::Error Close() = 0;
  // Installs the handler of the flow's outgoing datagrams; false when this flow cannot.
  virtual bool SetPacketHandler(std::shared_ptr<PacketHandler>) { return false; }
  virtual void ReportHandshakeSuccess() {}
};

inline constexpr std::uint16_t kDnsPort = 53;

// Name lookups go to the adapter's own resolver whatever server the application asked, so that
// none is answered around the tunnel (a resolver on the local network would be reached
// directly). Answers come back from the server the application asked, which its resolver
// checks. Safe to use from the flow's two directions at once.
class DnsRedirect {
 public:
  // Without a resolver nothing is redirected.
  explicit DnsRedirect(std::optional<base::IP> resolver) : resolver_(resolver) {}

  // Where a datagram for `destination` goes; a query remembers the server it was meant for.
  SocketAddr Outgoing(std::span<const std::uint8_t> payload, const SocketAddr& destination);
  // Whom the application sees a datagram from `source` come from.
  SocketAddr Incoming(std::span<const std::uint8_t> payload, const SocketAddr& source);
  // Where a TCP flow to `destination` goes.
  static SocketAddr Stream(const std::optional<base::IP>& resolver, const SocketAddr& destination);

 private:
  // Queries not answered yet are few; the oldest are forgotten beyond this.
  static constexpr std::size_t kMaxPending = 64;

  struct Pending {
    std::uint16_t id;
    SocketAddr asked;
  };

  static bool redirects(const std::optional<base::IP>& resolver, const SocketAddr& destination);

  const std::optional<base::IP> resolver_;
  std::mutex mu_;
  std::deque<Pending> pending_;  // guarded by mu_
};

// How flows reach the entry port; the defaults are the entry package's DialStream and
// AssociateFor.
struct Upstreams {
  std::function<base::Result<std::shared_ptr<Duplex>>(const base::Context&, int, std::string_view)> dialStream;
  std::function<base::Result<std::shared_ptr<Association>>(const base::Context&, int)> associate;
};
Upstreams EntryUpstreams();

class SocksHandler {
 public:
  // Flow tasks run on `tasks`, which must outlive every flow. Name lookups go to `resolver`
  // when there is one.
  SocksHandler(int port, TaskGroup& tasks, Upstreams upstreams = EntryUpstreams(),
               std::optional<base::IP> resolver = std::nullopt);

  int Port() const { return port_; }
  // Called before every new flow: IPv6 destinations are refused (IPv4-mapped ones count as
  // IPv4); IPv4 destinations and destinations without an IP are accepted.
  base::Error PrepareConnection(std::string_view network, const SocketAddr& source, const SocketAddr& destination) const;
  // One TCP flow; blocks while it dials, then relays (one direction on this thread).
  void NewConnectionEx(const base::Context& ctx, std::shared_ptr<Duplex> conn, const SocketAddr& source,
                       const SocketAddr& destination, OnClose onClose);
  // One UDP flow; blocks while it associates, then starts the relay's reply task.
  void NewPacketConnectionEx(const base::Context& ctx, std::shared_ptr<TunPacketConn> conn, const SocketAddr& source,
                             const SocketAddr& destination, OnClose onClose);

 private:
  int port_;
  TaskGroup& tasks_;
  Upstreams upstreams_;
  std::optional<base::IP> resolver_;
};

// The destination with an IPv4-mapped IPv6 address written as IPv4.
SocketAddr Unmap(SocketAddr address);

}  // namespace brae::tunfwd
