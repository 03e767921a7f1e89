#pragma once
// One QUIC connection of either side, on ngtcp2 + GnuTLS, with the HTTP/3 authentication on
// nghttp3 and the proxied streams and datagrams on top. Everything of a session runs on one
// strand; the public wrappers hop onto it. Internal to the package; pulls in asio.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/adapter.h"
#include "core/hysteria2/packet_port.h"
#include "core/hysteria2/wire.h"

struct ngtcp2_conn;
struct nghttp3_conn;
struct ngtcp2_cid;
struct ngtcp2_pkt_hd;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace brae::core::hysteria2 {

struct ClientOptions {
  std::string server_name;
  std::string pinned_pem;
  std::string password;
};

struct ServerOptions {
  std::string certificate_pem;
  std::string key_pem;
  std::function<bool(std::string_view auth)> authenticate;
  std::shared_ptr<Handler> handler;
  asio::any_io_executor handler_executor;
  LogFunc log;
  // A datagram session with no traffic either way for this long is released.
  std::chrono::steady_clock::duration udp_timeout = std::chrono::seconds(60);
};

// What a server session asks of the listener that owns it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual void AddConnectionID(std::vector<std::uint8_t> cid, void* session) = 0;
  // The peer retired `cid`: packets for it no longer reach `session`.
  virtual void RemoveConnectionID(const std::vector<std::uint8_t>& cid, void* session) = 0;
  virtual void RemoveSession(void* session) = 0;
};

struct StreamState;
struct UdpSessionState;

// Waits until someone cancels `signal`: a timer that never expires serves as an event. Setting
// the expiry cancels every waiter, so it is set once and then kept.
asio::awaitable<void> waitSignal(asio::steady_timer& signal);

// Lets the package's tests look inside a session; defined only there.
struct SessionTestAccess;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kCidLength = 16;
  // Server: datagram sessions one client may hold at once; datagrams that would open one
  // more are dropped until an older one ends.
  static constexpr std::size_t kMaxUdpSessions = 1024;
  // Server: longest request method, path or authentication text kept before authentication.
  static constexpr std::size_t kMaxRequestField = 1024;

  // A client session on `port` (connected to `server`); the handshake starts at once.
  static base::Result<std::shared_ptr<Session>> Client(Strand strand,
                                                       std::shared_ptr<PacketPort> port,
                                                       udp::endpoint local, udp::endpoint server,
                                                       const ClientOptions& options);
  // A server session for a client's first packet, or an error when the packet is no Initial.
  static base::Result<std::shared_ptr<Session>> Server(
      Strand strand, std::shared_ptr<PacketPort> port, udp::endpoint local,
      udp::endpoint client, std::span<const std::uint8_t> packet,
      std::shared_ptr<const ServerOptions> options, SessionHost* host);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // All of the following run on the strand.
  void OnPacket(std::span<const std::uint8_t> packet, const udp::endpoint& from);
  // OnPacket in two halves, so that a burst of packets is answered once.
  void Receive(std::span<const std::uint8_t> packet, const udp::endpoint& from);
  void Flush();
  // Ends the session; streams and waiters see `why`. Tells the peer when `notify`.
  void Close(base::Error why, bool notify = true);
  bool dead() const { return dead_; }
  const base::Error& error() const { return error_; }

  // Client: waits until the server accepted our authentication (or the session died).
  asio::awaitable<base::Error> WaitReady();
  // Client: a new proxied stream to `address`, after the server's answer.
  asio::awaitable<base::Result<std::shared_ptr<StreamState>>> OpenProxyStream(std::string address);
  asio::awaitable<base::Result<std::size_t>> StreamRead(std::shared_ptr<StreamState> stream,
                                                        std::span<std::uint8_t> buffer);
  asio::awaitable<base::Error> StreamWrite(std::shared_ptr<StreamState> stream,
                                           std::span<const std::uint8_t> data);
  asio::awaitable<base::Error> StreamCloseWrite(std::shared_ptr<StreamState> stream);
  void StreamClose(const std::shared_ptr<StreamState>& stream);

  // Datagram sessions. The client opens them; the server's appear with the first message.
  std::shared_ptr<UdpSessionState> OpenUdpSession();
  asio::awaitable<base::Result<PacketConn::Packet>> UdpRead(std::shared_ptr<UdpSessionState> udp,
                                                            std::span<std::uint8_t> buffer);
  base::Error UdpWrite(const std::shared_ptr<UdpSessionState>& udp,
                       std::span<const std::uint8_t> payload, const Address& to);
  void UdpClose(const std::shared_ptr<UdpSessionState>& udp);

  // Called once when the session dies (on the strand).
  void SetOnDead(std::function<void()> hook) { on_dead_ = std::move(hook); }

  Strand strand() const { return strand_; }
  bool udp_enabled() const { return udp_enabled_; }

 private:
  friend struct SessionTestAccess;
  struct Callbacks;
  // Server: what a request stream has said so far; forgotten on every end of the stream.
  struct PendingRequest {
    std::string method, path, auth;
    bool oversized = false;
  };
  Session(Strand strand, std::shared_ptr<PacketPort> port, udp::endpoint local,
          udp::endpoint remote, bool server);

  base::Error initTLS(const ClientOptions* client, const ServerOptions* server);
  void flush();
  void armTimer();
  asio::awaitable<void> timerLoop();
  void fail(base::Error why);
  void wakeAll();
  std::size_t maxDatagramPayload() const;

  // ngtcp2 events.
  int onHandshakeCompleted();
  int onStreamData(std::int64_t id, std::uint32_t flags, std::span<const std::uint8_t> data);
  int onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int onStreamClose(std::int64_t id, std::uint64_t code, bool has_code);
  int onStreamReset(std::int64_t id);
  void onDatagram(std::span<const std::uint8_t> data);
  void onExtendStreams();
  void onExtendStreamData(std::int64_t id);

  // HTTP/3.
  base::Error startHttp3();
  int feedHttp3(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  void onHeader(std::int64_t id, std::string_view name, std::string_view value);
  void onRequestDone(std::int64_t id);
  void onResponseDone(std::int64_t id);

  // Server side of proxied streams.
  void startProxyStream(const std::shared_ptr<StreamState>& stream);
  void answer(const std::shared_ptr<StreamState>& stream, bool ok, std::string_view message);

  void consumed(std::int64_t id, std::size_t n);
  void queueDatagram(Bytes datagram);
  std::shared_ptr<UdpSessionState> serverUdpSession(std::uint32_t id);
  asio::awaitable<void> udpIdleWatch(std::shared_ptr<UdpSessionState> udp);

  Strand strand_;
  std::shared_ptr<PacketPort> port_;
  udp::endpoint local_, remote_;
  bool server_;
  std::shared_ptr<const ServerOptions> server_options_;
  SessionHost* host_ = nullptr;
  std::string password_;
  std::string verify_name_;  // client: the name the server's certificate must carry

  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_int* tls_ = nullptr;
  gnutls_certificate_credentials_st* creds_ = nullptr;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;

  asio::steady_timer timer_;
  asio::steady_timer ready_wait_;     // client: auth outcome; woken by cancel
  asio::steady_timer streams_wait_;   // a local stream may open again
  bool timer_running_ = false;
  bool dead_ = false;
  bool in_flush_ = false;
  base::Error error_;

  enum class Auth { kPending, kOK, kFailed } auth_ = Auth::kPending;
  bool udp_enabled_ = false;
  std::int64_t auth_stream_ = -1;
  AuthAnswer auth_answer_;  // client: the answer so far
  std::map<std::int64_t, PendingRequest> requests_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;  // proxied streams
  std::map<std::int64_t, Bytes> unclassified_;  // server: first bytes of a new stream
  std::set<std::int64_t> h3_streams_;
  std::int64_t last_sent_stream_ = -1;

  std::deque<Bytes> datagrams_;
  std::map<std::uint32_t, std::shared_ptr<UdpSessionState>> udp_sessions_;
  std::uint32_t next_udp_session_ = 1;
  bool udp_cap_logged_ = false;
  std::uint16_t next_packet_id_ = 1;

  std::function<void()> on_dead_;
};

// The public faces of a session's proxied stream and datagram session.
std::unique_ptr<Stream> MakeStream(std::shared_ptr<Session> session,
                                   std::shared_ptr<StreamState> state);
std::unique_ptr<PacketConn> MakePacketConn(std::shared_ptr<Session> session,
                                           std::shared_ptr<UdpSessionState> state);

}  // namespace brae::core::hysteria2
