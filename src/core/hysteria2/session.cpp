/*
 * Runs one QUIC connection (ngtcp2 with GnuTLS) that carries HTTP/3 (nghttp3) for the Hysteria2
 * login, plus proxied TCP streams and UDP datagram sessions, on either side. Client and Server
 * build the connection. Incoming packets pass through Receive into ngtcp2, whose callbacks update
 * StreamState and UdpSessionState and wake waiting coroutines by cancelling their timers. flush
 * writes HTTP/3 data, then datagrams, then proxied stream data straight into the PacketPort's
 * batch, and timerLoop handles ngtcp2's expiries. fail marks the session dead and wakes every
 * waiter. SessionStream and SessionPacketConn hand streams and datagram sessions to handlers and
 * run each operation on the session's strand.
 */
#include "core/hysteria2/session.h"

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "base/addr.h"
#include "base/format.h"

namespace brae::core::hysteria2 {

namespace {

// Awaits with this yield an (error, result...) tuple instead of throwing, so failures arrive as
// values.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Unacknowledged bytes per stream: a lost packet holds back everything sent after it until
// its repair, a round trip or more, so a long lossy path needs room well beyond the
// congestion window.
constexpr std::uint64_t kSendWindow = 16 * 1024 * 1024;
constexpr std::size_t kUdpQueue = 512;                   // datagrams waiting per UDP session
constexpr std::size_t kDatagramQueue = 1024;             // datagrams waiting to leave
constexpr std::size_t kDatagramOverhead = 64;            // QUIC header, tag and frame header
// HTTP/3's error codes for "no error" and "request rejected", used when ending or refusing
// streams.
constexpr std::uint64_t kH3NoError = 0x100;
constexpr std::uint64_t kH3RequestRejected = 0x10b;
// The fewest packets a flush may write, whatever the send quantum; see the clamp in flush.
constexpr std::size_t kMinBurst = 16;
// TLS 1.3 only, with the listed AEAD ciphers and key-exchange groups; QUIC does not use TLS 1.3's
// middlebox compatibility mode, so it is turned off.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds on the steady clock. armTimer turns ngtcp2's expiry back into a steady_timer time
// point from the same epoch, so the two agree.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ngtcp2's source of randomness for its own values.
void randomCallback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  RandomFill(std::span(dest, length));
}

// In QUIC, bit 1 of a stream ID marks it unidirectional: ID 2 gives true, ID 4 gives false.
bool isUni(std::int64_t id) { return (id & 0x2) != 0; }

// Header names are compared in lower case, so ":Method" and ":method" match the same field.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The entry only points into the views; the strings they view must live while nghttp3 reads the
// entry.
nghttp3_nv header(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP3_NV_FLAG_NONE};
}

// A view into nghttp3's buffer, valid only during the callback that received it.
std::string_view rcbufText(nghttp3_rcbuf* buf) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

// A timer used as an event: waiters park here until someone cancels the timer, then re-check their
// own condition, because the wake-up carries no meaning of its own. expires_at would cancel any
// wait already pending on the timer, so the expiry is only reset when it is not already max.
asio::awaitable<void> waitSignal(asio::steady_timer& signal) {
  if (signal.expiry() != asio::steady_timer::time_point::max()) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  co_await signal.async_wait(kNoThrow);
}

// One proxied stream. Only the session's strand touches it.
struct StreamState {
  // Fields hold byte offsets in the stream: acked <= sent <= queued, counted from the stream's
  // start.
  explicit StreamState(const Strand& strand) : read_wait(strand), write_wait(strand) {}
  std::int64_t id = -1;
  // Received bytes not yet handed out; recv_pos is the read cursor into them.
  Bytes recv;
  std::size_t recv_pos = 0;
  bool recv_fin = false;
  std::deque<Bytes> chunks;     // queued bytes from offset chunk_base on
  // Stream offset of chunks.front(); it grows as onAcked frees fully acknowledged chunks.
  std::uint64_t chunk_base = 0;
  // Highest acknowledged offset; queued - acked is the unacknowledged amount that StreamWrite caps
  // at kSendWindow.
  std::uint64_t acked = 0;
  // Bytes already given to ngtcp2; flush sends from here up to queued.
  std::uint64_t sent = 0;
  std::uint64_t queued = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  // Set when flow control refused data; onExtendStreamData and the start of each flush clear it.
  bool blocked = false;
  bool write_shut = false;
  bool closed = false;     // the QUIC stream is gone
  bool released = false;   // our side let go of it
  base::Error error;
  // Cancelled to wake a reader (new data, close, error); write_wait wakes a writer
  // (acknowledgements, close, error).
  asio::steady_timer read_wait;
  asio::steady_timer write_wait;
  // Server: the request is parsed and the answer sent once the handler starts using it.
  bool request_parsed = false;
  bool answered = false;

  std::size_t unread() const { return recv.size() - recv_pos; }
  bool sendable() const {
    // Something is left to send and nothing stops it: for example sent 100, queued 100, with a FIN
    // queued but not yet sent, is still sendable.
    return !blocked && !write_shut && !closed && (sent < queued || (fin_queued && !fin_sent));
  }
};

// One datagram session: reassembled packets wait in `queue` until UdpRead takes them.
struct UdpSessionState {
  explicit UdpSessionState(const Strand& strand) : wait(strand), idle(strand) {}
  std::uint32_t id = 0;
  struct Item {
    std::string address;
    Bytes payload;
  };
  // At most kUdpQueue items; onDatagram drops further ones.
  std::deque<Item> queue;
  Defragger defragger;
  asio::steady_timer wait;
  asio::steady_timer idle;  // server: releases the session when quiet
  // Moved forward by every datagram in either direction; udpIdleWatch measures quiet time from it.
  std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
  bool closed = false;
};

// GnuTLS's session pointer refers to this, and ngtcp2's crypto layer reaches the connection
// through get_conn; it lives in its own heap allocation so its address stays fixed.
struct Session::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
};

// Static trampolines for the C callbacks of ngtcp2 and nghttp3: `user` is the Session given when
// each connection was created, and each call is forwarded to a member.
struct Session::Callbacks {
  static Session* self(void* user) { return static_cast<Session*>(user); }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    return self(user)->onHandshakeCompleted();
  }
  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t length, void* user, void*) {
    return self(user)->onStreamData(id, flags, std::span(data, length));
  }
  static int ackedOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                         std::uint64_t length, void* user, void*) {
    return self(user)->onAcked(id, offset, length);
  }
  static int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                         void* user, void*) {
    return self(user)->onStreamClose(id, code,
                                     (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
  }
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                         void*) {
    return self(user)->onStreamReset(id);
  }
  // The peer wants no more of our data: further writes fail with this error, and a blocked writer
  // is woken to see it.
  static int stopSending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, void* user, void*) {
    Session* s = self(user);
    if (const auto it = s->streams_.find(id); it != s->streams_.end()) {
      it->second->write_shut = true;
      if (!it->second->error) it->second->error = base::Error("hysteria2: stream reset by peer");
      it->second->write_wait.cancel();
    }
    (void)conn;
    return 0;
  }
  static int extendStreams(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user)->onExtendStreams();
    return 0;
  }
  static int extendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    self(user)->onExtendStreamData(id);
    return 0;
  }
  // A fresh random connection ID and stateless reset token. A server registers the ID with its
  // host, so that packets carrying it reach this session; a client has no host.
  static int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                             std::size_t length, void* user) {
    Bytes bytes(length);
    RandomFill(bytes);
    ngtcp2_cid_init(cid, bytes.data(), bytes.size());
    RandomFill(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    Session* s = self(user);
    if (s->host_ != nullptr) s->host_->AddConnectionID(std::move(bytes), s);
    return 0;
  }
  // The host stops routing packets with this ID here.
  static int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Session* s = self(user);
    if (s->host_ != nullptr) s->host_->RemoveConnectionID(Bytes(cid->data, cid->data + cid->datalen), s);
    return 0;
  }
  static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                          std::size_t length, void* user) {
    self(user)->onDatagram(std::span(data, length));
    return 0;
  }

  // nghttp3.
  static int h3Acked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }
  static int h3StreamClose(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) {
    return 0;
  }
  // Bodies are ignored, but their bytes are credited so flow control keeps granting room.
  static int h3RecvData(nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t length,
                        void* user, void*) {
    self(user)->consumed(id, length);  // bodies are read and dropped
    return 0;
  }
  // nghttp3 reports bytes it held back earlier and has now consumed; they are credited the same
  // way.
  static int h3DeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t length, void* user,
                               void*) {
    self(user)->consumed(id, length);
    return 0;
  }
  static int h3RecvHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
    self(user)->onHeader(id, rcbufText(name), rcbufText(value));
    return 0;
  }
  // A client treats the authentication response as complete once its headers end; its body does
  // not matter.
  static int h3EndHeaders(nghttp3_conn*, std::int64_t id, int, void* user, void*) {
    Session* s = self(user);
    if (!s->server_) s->onResponseDone(id);
    return 0;
  }
  // A server answers a request only once its stream ends, so every header has been seen.
  static int h3EndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
    Session* s = self(user);
    if (s->server_) s->onRequestDone(id);
    return 0;
  }
  // nghttp3 asks for a stream side to be shut; ngtcp2 carries the request to the peer.
  static int h3StopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                           void*) {
    ngtcp2_conn_shutdown_stream_read(self(user)->conn_, id, code);
    return 0;
  }
  static int h3ResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                           void*) {
    ngtcp2_conn_shutdown_stream_write(self(user)->conn_, id, code);
    return 0;
  }
};

// The session owns its ngtcp2, nghttp3 and GnuTLS objects; the timers all run on the strand.
Session::Session(Strand strand, std::shared_ptr<PacketPort> port, udp::endpoint local,
                 udp::endpoint remote, bool server)
    : strand_(std::move(strand)),
      port_(std::move(port)),
      local_(local),
      remote_(remote),
      server_(server),
      conn_ref_(std::make_unique<ConnRef>()),
      timer_(strand_),
      ready_wait_(strand_),
      streams_wait_(strand_) {
  // Used by ngtcp2's crypto helpers, which find the connection through GnuTLS's session pointer.
  conn_ref_->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Session*>(ref->user_data)->conn_;
  };
  conn_ref_->ref.user_data = this;
}

// The HTTP/3 layer sits on the QUIC connection and is deleted first; TLS state is freed after the
// connection that uses it.
Session::~Session() {
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
}

namespace {

// The crypto callbacks both sides share; Client and Server add their own.
ngtcp2_callbacks baseCallbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randomCallback;
  return cb;
}

// The payload size leaves room for the salt, so a packet plus salt still fits in
// PacketPort::kMaxPacket (1452 bytes) and in the room PacketPort::Space gives.
void baseSettings(ngtcp2_settings& settings, bool obfs) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = obfs ? PacketPort::kMaxPacket - Salamander::kSaltSize : PacketPort::kMaxPacket;
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  settings.max_window = 48 * 1024 * 1024;
  settings.max_stream_window = 16 * 1024 * 1024;
}

// A client grants the server no bidirectional streams, so only the client opens proxy streams. The
// server grants 1024 and gives one back as each closes (see onStreamClose). The 16 unidirectional
// streams cover HTTP/3's control and QPACK streams, and a non-zero datagram frame size turns
// datagrams on.
void baseParams(ngtcp2_transport_params& params, bool server) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
  params.initial_max_stream_data_bidi_remote = 4 * 1024 * 1024;
  params.initial_max_stream_data_uni = 1024 * 1024;
  params.initial_max_data = 16 * 1024 * 1024;
  params.initial_max_streams_bidi = server ? 1024 : 0;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
}

}  // namespace

// Creates the client's connection and starts its handshake at once. The session is ready for
// streams only after the server accepts the password; see WaitReady.
base::Result<std::shared_ptr<Session>> Session::Client(Strand strand,
                                                       std::shared_ptr<PacketPort> port,
                                                       udp::endpoint local, udp::endpoint server,
                                                       const ClientOptions& options) {
  std::shared_ptr<Session> s(new Session(strand, std::move(port), local, server, false));
  s->password_ = options.password;
  ngtcp2_cid dcid, scid;
  // An 18-byte random destination ID for the first packets; the same buffer is refilled to give
  // the source ID, which takes only kCidLength bytes of it.
  Bytes bytes(18);
  RandomFill(bytes);
  ngtcp2_cid_init(&dcid, bytes.data(), 18);
  RandomFill(bytes);
  ngtcp2_cid_init(&scid, bytes.data(), kCidLength);

  ngtcp2_callbacks cb = baseCallbacks();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.handshake_completed = Callbacks::handshakeCompleted;
  cb.recv_stream_data = Callbacks::recvStreamData;
  cb.acked_stream_data_offset = Callbacks::ackedOffset;
  cb.stream_close = Callbacks::streamClose;
  cb.stream_reset = Callbacks::streamReset;
  cb.stream_stop_sending = Callbacks::stopSending;
  cb.extend_max_local_streams_bidi = Callbacks::extendStreams;
  cb.extend_max_stream_data = Callbacks::extendStreamData;
  cb.get_new_connection_id = Callbacks::newConnectionID;
  cb.remove_connection_id = Callbacks::removeConnectionID;
  cb.recv_datagram = Callbacks::recvDatagram;

  ngtcp2_settings settings;
  baseSettings(settings, s->port_->obfs().has_value());
  ngtcp2_transport_params params;
  baseParams(params, false);

  ngtcp2_path path{{const_cast<sockaddr*>(s->local_.data()),
                    static_cast<ngtcp2_socklen>(s->local_.size())},
                   {const_cast<sockaddr*>(s->remote_.data()),
                    static_cast<ngtcp2_socklen>(s->remote_.size())},
                   nullptr};
  if (const int rv = ngtcp2_conn_client_new(&s->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                            &cb, &settings, &params, nullptr, s.get());
      rv != 0) {
    return base::Errorf("hysteria2: quic client: %s", ngtcp2_strerror(rv));
  }
  // TLS is set up after the connection exists, because initTLS hands the GnuTLS session to conn_.
  if (auto err = s->initTLS(&options, nullptr)) return err;
  // Keep-alives every 10 seconds stay well inside the 30-second idle timeout set in baseParams.
  ngtcp2_conn_set_keep_alive_timeout(s->conn_, 10 * NGTCP2_SECONDS);
  // timerLoop holds a shared_ptr to the session, keeping it alive while the connection runs.
  asio::co_spawn(s->strand_, s->timerLoop(), asio::detached);
  // Writes and sends the first Initial packet.
  s->flush();
  return s;
}

// Creates a server session from a client's first packet. The packet itself is not read here; only
// its header is parsed.
base::Result<std::shared_ptr<Session>> Session::Server(
    Strand strand, std::shared_ptr<PacketPort> port, udp::endpoint local, udp::endpoint client,
    std::span<const std::uint8_t> packet, std::shared_ptr<const ServerOptions> options,
    SessionHost* host) {
  ngtcp2_pkt_hd hd;
  // Parses the header and refuses anything that is not a client Initial.
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) {
    return base::Error("hysteria2: not a quic initial packet");
  }
  std::shared_ptr<Session> s(new Session(strand, std::move(port), local, client, true));
  s->server_options_ = std::move(options);
  s->host_ = host;
  Bytes bytes(kCidLength);
  RandomFill(bytes);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, bytes.data(), bytes.size());
  // Both our new ID and the ID the client chose are registered, so later packets carrying either
  // reach this session.
  host->AddConnectionID(bytes, s.get());
  host->AddConnectionID(Bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen), s.get());

  ngtcp2_callbacks cb = baseCallbacks();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.handshake_completed = Callbacks::handshakeCompleted;
  cb.recv_stream_data = Callbacks::recvStreamData;
  cb.acked_stream_data_offset = Callbacks::ackedOffset;
  cb.stream_close = Callbacks::streamClose;
  cb.stream_reset = Callbacks::streamReset;
  cb.stream_stop_sending = Callbacks::stopSending;
  cb.extend_max_stream_data = Callbacks::extendStreamData;
  cb.get_new_connection_id = Callbacks::newConnectionID;
  cb.remove_connection_id = Callbacks::removeConnectionID;
  cb.recv_datagram = Callbacks::recvDatagram;

  ngtcp2_settings settings;
  baseSettings(settings, s->port_->obfs().has_value());
  ngtcp2_transport_params params;
  baseParams(params, true);
  // The server must echo the client's first destination ID in its transport parameters.
  params.original_dcid = hd.dcid;

  ngtcp2_path path{{const_cast<sockaddr*>(s->local_.data()),
                    static_cast<ngtcp2_socklen>(s->local_.size())},
                   {const_cast<sockaddr*>(s->remote_.data()),
                    static_cast<ngtcp2_socklen>(s->remote_.size())},
                   nullptr};
  if (const int rv = ngtcp2_conn_server_new(&s->conn_, &hd.scid, &scid, &path, hd.version, &cb,
                                            &settings, &params, nullptr, s.get());
      rv != 0) {
    // Undoes the registrations made above, so the host keeps no pointer to a session that is about
    // to be destroyed.
    host->RemoveSession(s.get());
    return base::Errorf("hysteria2: quic server: %s", ngtcp2_strerror(rv));
  }
  // Same order as for the client: the connection exists before TLS is tied to it.
  if (auto err = s->initTLS(nullptr, s->server_options_.get())) {
    host->RemoveSession(s.get());
    return err;
  }
  asio::co_spawn(s->strand_, s->timerLoop(), asio::detached);
  return s;
}

// The client trusts only the pinned certificate; the server loads its certificate and key. The
// GnuTLS session is then configured for QUIC, limited by kPriority and bound to this connection.
base::Error Session::initTLS(const ClientOptions* client, const ServerOptions* server) {
  if (gnutls_certificate_allocate_credentials(&creds_) != 0) {
    return base::Error("hysteria2: tls: out of memory");
  }
  if (client != nullptr) {
    const gnutls_datum_t pem{
        reinterpret_cast<unsigned char*>(const_cast<char*>(client->pinned_pem.data())),
        static_cast<unsigned>(client->pinned_pem.size())};
    // The load returns the number of certificates added, so zero means nothing usable was in the
    // PEM.
    if (gnutls_certificate_set_x509_trust_mem(creds_, &pem, GNUTLS_X509_FMT_PEM) <= 0) {
      return base::Error("hysteria2: tls: the pinned certificate does not load");
    }
  } else {
    const gnutls_datum_t cert{
        reinterpret_cast<unsigned char*>(const_cast<char*>(server->certificate_pem.data())),
        static_cast<unsigned>(server->certificate_pem.size())};
    const gnutls_datum_t key{
        reinterpret_cast<unsigned char*>(const_cast<char*>(server->key_pem.data())),
        static_cast<unsigned>(server->key_pem.size())};
    if (const int rv = gnutls_certificate_set_x509_key_mem(creds_, &cert, &key, GNUTLS_X509_FMT_PEM);
        rv < 0) {
      return base::Errorf("hysteria2: tls: certificate and key: %s", gnutls_strerror(rv));
    }
  }
  const unsigned flags = (client != nullptr ? GNUTLS_CLIENT : GNUTLS_SERVER) |
                         GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&tls_, flags) != 0) return base::Error("hysteria2: tls: out of memory");
  const int configured = client != nullptr ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
                                           : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (configured != 0) return base::Error("hysteria2: tls: quic setup failed");
  if (const int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) {
    return base::Errorf("hysteria2: tls priority: %s", gnutls_strerror(rv));
  }
  // ngtcp2's GnuTLS glue finds the connection through this pointer, by way of ConnRef.
  gnutls_session_set_ptr(tls_, &conn_ref_->ref);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds_) != 0) {
    return base::Error("hysteria2: tls: credentials");
  }
  static constexpr char kH3[] = "h3";
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
  // Mandatory ALPN: a handshake in which the peer offers no "h3" fails.
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (client != nullptr) {
    // GnuTLS keeps the pointer to the name it verifies: the session holds the text.
    verify_name_ = client->server_name;
    // An IP address is never sent as a TLS server name; it is still checked against the
    // certificate below.
    if (!base::IP::Parse(verify_name_)) {
      gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, verify_name_.data(), verify_name_.size());
    }
    // The pinned certificate is the only trust anchor, and it must name the server.
    gnutls_session_set_verify_cert(tls_, verify_name_.c_str(), 0);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// After the handshake: the agreed ALPN must be "h3", then HTTP/3 starts. A client also opens the
// authentication stream and sends POST /auth with the password and random padding. Returning the
// failure code stops the connection in ngtcp2.
int Session::onHandshakeCompleted() {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) != 0 || selected.size != 2 ||
      std::memcmp(selected.data, "h3", 2) != 0) {
    fail(base::Error("hysteria2: tls: the peer did not agree to \"h3\""));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (auto err = startHttp3()) {
    fail(err);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (server_) return 0;
  if (ngtcp2_conn_open_bidi_stream(conn_, &auth_stream_, nullptr) != 0) {
    fail(base::Error("hysteria2: cannot open the authentication stream"));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  h3_streams_.insert(auth_stream_);
  const std::string padding = RandomPaddingText(256, 2048);
  const nghttp3_nv request[] = {
      header(":method", "POST"),         header(":scheme", "https"),
      header(":authority", "hysteria"),  header(":path", "/auth"),
      header("hysteria-auth", password_), header("hysteria-cc-rx", "0"),
      header("hysteria-padding", padding),
  };
  if (const int rv = nghttp3_conn_submit_request(h3_, auth_stream_, request,
                                                 std::size(request), nullptr, nullptr);
      rv != 0) {
    fail(base::Errorf("hysteria2: authentication request: %s", nghttp3_strerror(rv)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Creates the HTTP/3 layer and opens its three unidirectional streams (control, QPACK encoder and
// decoder). Their IDs go into h3_streams_, so that their data and acknowledgements are routed to
// nghttp3.
base::Error Session::startHttp3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::h3Acked;
  cb.stream_close = Callbacks::h3StreamClose;
  cb.recv_data = Callbacks::h3RecvData;
  cb.deferred_consume = Callbacks::h3DeferredConsume;
  cb.recv_header = Callbacks::h3RecvHeader;
  cb.end_headers = Callbacks::h3EndHeaders;
  cb.end_stream = Callbacks::h3EndStream;
  cb.stop_sending = Callbacks::h3StopSending;
  cb.reset_stream = Callbacks::h3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  const int created = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this)
                              : nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
  if (created != 0) return base::Error("hysteria2: http/3 setup failed");
  std::int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0) {
    return base::Error("hysteria2: http/3 streams refused");
  }
  if (nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return base::Error("hysteria2: http/3 setup failed");
  }
  h3_streams_.insert({control, encoder, decoder});
  return {};
}

// Hands stream data to nghttp3 and credits what it consumed at once. Bytes it holds back are
// credited later through h3DeferredConsume.
int Session::feedHttp3(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  if (h3_ == nullptr) return 0;
  const nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) {
    fail(base::Errorf("hysteria2: http/3: %s", nghttp3_strerror(static_cast<int>(n))));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  consumed(id, static_cast<std::size_t>(n));
  return 0;
}

// A client keeps only the headers of its authentication response. A server records :method, :path
// and hysteria-auth per stream and ignores every other header; a value longer than
// kMaxRequestField marks the request oversized, which fails it in onRequestDone.
void Session::onHeader(std::int64_t id, std::string_view name, std::string_view value) {
  if (!server_) {
    if (id != auth_stream_) return;
    auth_answer_.Header(name, value);
    udp_enabled_ = auth_answer_.udp;
    return;
  }
  const std::string key = lower(name);
  std::string PendingRequest::*field = nullptr;
  if (key == ":method") field = &PendingRequest::method;
  if (key == ":path") field = &PendingRequest::path;
  if (key == "hysteria-auth") field = &PendingRequest::auth;
  if (field == nullptr) return;
  PendingRequest& request = requests_[id];
  if (value.size() > kMaxRequestField) {
    request.oversized = true;
    return;
  }
  request.*field = std::string(value);
}

// The authentication answer decides the session: admitted means ready, anything else closes it.
// Either way WaitReady's waiters are woken.
void Session::onResponseDone(std::int64_t id) {
  if (id != auth_stream_ || auth_ != Auth::kPending) return;
  if (auth_answer_.admitted()) {
    auth_ = Auth::kOK;
  } else {
    auth_ = Auth::kFailed;
    Close(base::Errorf("hysteria2: authentication failed: the server answered status %d",
                       auth_answer_.status));
  }
  ready_wait_.cancel();
}

// A request with none of the recorded headers has no entry and meets the default, which fails.
// Authentication also fails when no authenticate function is configured.
void Session::onRequestDone(std::int64_t id) {
  const auto found = requests_.extract(id);
  const PendingRequest request = found ? found.mapped() : PendingRequest{};
  const bool ok = !request.oversized && request.method == "POST" && request.path == "/auth" &&
                  server_options_->authenticate && server_options_->authenticate(request.auth);
  std::string padding = RandomPaddingText(256, 2048);
  int rv = 0;
  // Status 233 and "hysteria-udp: true" tell the client it is admitted and that UDP is relayed.
  if (ok) {
    auth_ = Auth::kOK;
    udp_enabled_ = true;
    const nghttp3_nv response[] = {
        header(":status", "233"),
        header("hysteria-udp", "true"),
        header("hysteria-cc-rx", "auto"),
        header("hysteria-padding", padding),
    };
    rv = nghttp3_conn_submit_response(h3_, id, response, std::size(response), nullptr);
  } else {
    // Anyone else meets a plain web server that has nothing here.
    const nghttp3_nv response[] = {
        header(":status", "404"),
        header("content-length", "0"),
    };
    rv = nghttp3_conn_submit_response(h3_, id, response, std::size(response), nullptr);
  }
  if (rv != 0) fail(base::Errorf("hysteria2: http/3 response: %s", nghttp3_strerror(rv)));
}

// Routes stream data in order: a known proxy stream, then HTTP/3 streams and any unidirectional
// stream, then, on a client, a refusal. On a server a new bidirectional stream is buffered until
// its first varint decides: kTCPRequestID makes it a proxy stream (once authenticated), any other
// value makes it an HTTP/3 request such as the login.
int Session::onStreamData(std::int64_t id, std::uint32_t flags, std::span<const std::uint8_t> data) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (const auto it = streams_.find(id); it != streams_.end()) {
    StreamState& s = *it->second;
    if (fin) s.recv_fin = true;
    if (s.released) {
      consumed(id, data.size());  // nobody reads it any more
      return 0;
    }
    // A fully read buffer is emptied before new data is appended, so it does not keep growing.
    if (s.recv_pos > 0 && s.recv_pos == s.recv.size()) {
      s.recv.clear();
      s.recv_pos = 0;
    }
    s.recv.insert(s.recv.end(), data.begin(), data.end());
    // A server stream whose request is still incomplete is parsed again with each arrival.
    if (server_ && !s.request_parsed) startProxyStream(it->second);
    s.read_wait.cancel();
    return 0;
  }
  if (h3_streams_.contains(id) || isUni(id)) {
    h3_streams_.insert(id);
    return feedHttp3(id, data, fin);
  }
  if (!server_) {
    // The server has no business opening streams towards us.
    ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestRejected);
    return 0;
  }
  Bytes& first = unclassified_[id];
  first.insert(first.end(), data.begin(), data.end());
  const auto type = ReadVarint(first);
  // Too few bytes for a varint yet; a stream that ends here is dropped.
  if (!type) {
    if (fin) unclassified_.erase(id);
    return 0;
  }
  Bytes bytes = std::move(first);
  unclassified_.erase(id);
  if (type->value != kTCPRequestID) {
    h3_streams_.insert(id);
    return feedHttp3(id, bytes, fin);
  }
  // Proxy streams are refused before authentication succeeds.
  if (auth_ != Auth::kOK) {
    ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestRejected);
    return 0;
  }
  auto stream = std::make_shared<StreamState>(strand_);
  stream->id = id;
  stream->recv = std::move(bytes);
  stream->recv_fin = fin;
  streams_[id] = stream;
  startProxyStream(stream);
  return 0;
}

// A proxied stream reaches the server: parse its request, then hand it to the handler. The
// answer goes out when the handler first uses the stream, so that a handler that cannot reach
// the target answers with an error instead.
void Session::startProxyStream(const std::shared_ptr<StreamState>& stream) {
  // kNeedMore waits for more data, unless the stream has already ended.
  TCPRequest request;
  const Parse parsed = ParseTCPRequest(std::span(stream->recv).subspan(stream->recv_pos), request);
  if (parsed == Parse::kNeedMore) {
    if (stream->recv_fin) StreamClose(stream);
    return;
  }
  if (parsed == Parse::kBad) {
    StreamClose(stream);
    return;
  }
  stream->request_parsed = true;
  stream->recv_pos += request.consumed;
  // The request's bytes are credited back at once, since they will never be handed to a reader.
  consumed(stream->id, request.consumed);
  Address target;
  const auto split = base::SplitHostPort(request.address);
  const auto port = split ? base::ParsePort(split->port) : std::nullopt;
  if (!split || !port || split->host.empty()) {
    // A malformed address is answered with an error, FIN and no further reading; released means no
    // handler is started.
    const Bytes answer = EncodeTCPResponse(false, "bad address", RandomLength(128, 1024));
    stream->answered = true;
    stream->chunks.push_back(answer);
    stream->queued += answer.size();
    stream->fin_queued = true;
    ngtcp2_conn_shutdown_stream_read(conn_, stream->id, kH3NoError);
    stream->released = true;
    return;
  }
  target.host = split->host;
  target.port = *port;
  if (server_options_->log) {
    server_options_->log("debug", base::Sprintf("hysteria2: stream to %s", target.String()));
  }
  // The handler runs on its own executor. The answer to the client waits for the handler's first
  // use of the stream (see answer), or is a failure if it closes the stream first.
  asio::co_spawn(server_options_->handler_executor,
                 server_options_->handler->HandleStream(MakeStream(shared_from_this(), stream), target),
                 asio::detached);
}

// Queues the server's one answer to a proxy stream; later calls do nothing, and a client never
// answers.
void Session::answer(const std::shared_ptr<StreamState>& stream, bool ok, std::string_view message) {
  if (!server_ || stream->answered) return;
  stream->answered = true;
  const Bytes answer = EncodeTCPResponse(ok, message, RandomLength(128, 1024));
  stream->chunks.push_back(answer);
  stream->queued += answer.size();
  flush();
}

// Acknowledgements only ever raise `acked`, and whole chunks below it are freed. For example,
// chunk_base 0 with chunks of 100 and 50 and acked 120: the first chunk is popped and chunk_base
// becomes 100. A waiting writer is woken because less is now in flight.
int Session::onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  if (const auto it = streams_.find(id); it != streams_.end()) {
    StreamState& s = *it->second;
    s.acked = std::max(s.acked, offset + length);
    while (!s.chunks.empty() && s.chunk_base + s.chunks.front().size() <= s.acked) {
      s.chunk_base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    s.write_wait.cancel();
    return 0;
  }
  if (h3_ != nullptr && h3_streams_.contains(id)) {
    // nghttp3 is told as well, so it can release the stream data it keeps for resending.
    if (nghttp3_conn_add_ack_offset(h3_, id, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// A proxy stream that closes before both directions finished normally is marked reset. It leaves
// the map, but handlers keep its state through their own shared_ptr and see the error.
int Session::onStreamClose(std::int64_t id, std::uint64_t code, bool has_code) {
  // The peer's streams count against the number we granted; each one that ends is given
  // back, or a long-lived connection stops taking new flows.
  if (ngtcp2_is_bidi_stream(id) != 0 && ngtcp2_conn_is_local_stream(conn_, id) == 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  if (const auto it = streams_.find(id); it != streams_.end()) {
    StreamState& s = *it->second;
    s.closed = true;
    if (!s.error && (!s.recv_fin || !s.fin_sent)) {
      s.error = base::Error("hysteria2: stream reset by peer");
    }
    s.read_wait.cancel();
    s.write_wait.cancel();
    streams_.erase(it);
    return 0;
  }
  unclassified_.erase(id);
  requests_.erase(id);
  if (h3_ != nullptr && h3_streams_.erase(id) > 0) {
    const int rv = nghttp3_conn_close_stream(h3_, id, has_code ? code : kH3NoError);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// A reset ends reading with an error; a pending server request is forgotten, and nghttp3 stops
// reading the stream.
int Session::onStreamReset(std::int64_t id) {
  if (const auto it = streams_.find(id); it != streams_.end()) {
    it->second->error = base::Error("hysteria2: stream reset by peer");
    it->second->read_wait.cancel();
    it->second->write_wait.cancel();
    return 0;
  }
  // The request can no longer end normally.
  requests_.erase(id);
  if (h3_ != nullptr && h3_streams_.contains(id)) nghttp3_conn_shutdown_stream_read(h3_, id);
  return 0;
}

// The peer allowed more streams; OpenProxyStream retries its open.
void Session::onExtendStreams() { streams_wait_.cancel(); }

// More room on the stream: both the proxy stream and its HTTP/3 counterpart may send again.
void Session::onExtendStreamData(std::int64_t id) {
  if (const auto it = streams_.find(id); it != streams_.end()) it->second->blocked = false;
  if (h3_ != nullptr && h3_streams_.contains(id)) nghttp3_conn_unblock_stream(h3_, id);
}

// Consumed bytes widen both the stream's and the connection's receive windows; without this the
// peer would soon be stopped by flow control.
void Session::consumed(std::int64_t id, std::size_t n) {
  if (n == 0 || conn_ == nullptr) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void Session::OnPacket(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
  Receive(packet, from);
  Flush();
}

void Session::Flush() { flush(); }

// Packets from any other address are dropped, so the path never migrates. Callbacks during
// read_pkt may fail the session, so dead_ is checked again afterwards. Errors map to messages:
// draining means the peer closed, a TLS failure on a client names the certificate problem, and the
// rest close the connection.
void Session::Receive(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
  if (dead_) return;
  if (from != remote_) return;  // no migration
  ngtcp2_path path{{const_cast<sockaddr*>(local_.data()),
                    static_cast<ngtcp2_socklen>(local_.size())},
                   {const_cast<sockaddr*>(remote_.data()),
                    static_cast<ngtcp2_socklen>(remote_.size())},
                   nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now());
  if (dead_) return;
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        fail(base::Error(server_ ? "hysteria2: the client closed the connection"
                                 : "hysteria2: the server closed the connection"));
        return;
      case NGTCP2_ERR_DROP_CONN:
        fail(base::Error("hysteria2: connection dropped"));
        return;
      case NGTCP2_ERR_CRYPTO: {
        const unsigned status = tls_ != nullptr ? gnutls_session_get_verify_cert_status(tls_) : 0;
        if (!server_ && status != 0) {
          gnutls_datum_t text{};
          gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
          std::string why(reinterpret_cast<const char*>(text.data), text.size);
          gnutls_free(text.data);
          Close(base::Errorf("hysteria2: tls: the server's certificate is not the pinned one: %s",
                             why));
        } else {
          const int tls = ngtcp2_conn_get_tls_error(conn_);
          Close(base::Errorf("hysteria2: tls handshake failed: %s",
                             tls != 0 ? gnutls_strerror(tls) : ngtcp2_strerror(rv)));
        }
        return;
      }
      default:
        Close(base::Errorf("hysteria2: quic: %s", ngtcp2_strerror(rv)));
        return;
    }
  }
}

// Room for one datagram's payload. For example, a path payload of 1200 leaves 1200 - 64 = 1136;
// with a peer limit of 65535 the minimum is 1136. A peer that did not enable datagrams gives 0.
std::size_t Session::maxDatagramPayload() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t room = path > kDatagramOverhead ? path - kDatagramOverhead : 0;
  return std::min<std::size_t>(room, remote->max_datagram_frame_size - 8);
}

// Beyond kDatagramQueue, new datagrams are dropped instead of queued.
void Session::queueDatagram(Bytes datagram) {
  if (datagrams_.size() >= kDatagramQueue) return;  // like any datagram: dropped under load
  datagrams_.push_back(std::move(datagram));
}

// Writes as many packets as ngtcp2 allows into the port's batch, taking HTTP/3 data first, then
// queued datagrams, then proxy streams in turn, and sends the batch at the end. in_flush_ stops
// callbacks that call flush from re-entering it. Every stream's blocked flag is cleared so each
// gets another try.
void Session::flush() {
  if (dead_ || conn_ == nullptr || in_flush_) return;
  in_flush_ = true;
  for (auto& [id, s] : streams_) s->blocked = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = now();
  // The port's room is kMaxPacket less the salt, so a packet never outgrows what Space returns.
  const std::size_t udpSize =
      std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), port_->Space().size());
  // Pacing in bursts of at least kMinBurst packets: one timer wake-up per packet costs more
  // than the burst.
  const std::size_t maxPackets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / udpSize, kMinBurst, 64);
  // For example, a send quantum of 30000 bytes with 1200-byte packets gives 25 packets, inside the
  // clamp of 16 to 64.
  std::size_t packets = 0;
  bool datagramsBlocked = false;
  base::Error failure;
  while (packets < maxPackets) {
    std::int64_t id = -1;
    int fin = 0;
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t count = 0;
    std::shared_ptr<StreamState> stream;
    bool fromH3 = false;
    if (h3_ != nullptr) {
      std::array<nghttp3_vec, 16> hv{};
      const nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &id, &fin, hv.data(), hv.size());
      if (n < 0) {
        failure = base::Errorf("hysteria2: http/3: %s", nghttp3_strerror(static_cast<int>(n)));
        break;
      }
      if (id >= 0) {
        fromH3 = true;
        count = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < count; ++i) vec[i] = ngtcp2_vec{hv[i].base, hv[i].len};
      }
    }
    // Datagrams go only when HTTP/3 has nothing and none has been refused during this flush.
    const bool datagram = !fromH3 && !datagramsBlocked && !datagrams_.empty();
    if (!fromH3 && !datagram) {
      // Round robin over the proxied streams that have something to send.
      auto it = streams_.upper_bound(last_sent_stream_);
      for (std::size_t tried = 0; tried < streams_.size(); ++tried, ++it) {
        if (it == streams_.end()) it = streams_.begin();
        if (it->second->sendable()) {
          stream = it->second;
          break;
        }
      }
      if (stream) {
        id = stream->id;
        last_sent_stream_ = id;
        // Only the unsent part of the chunks is offered. For example, chunk_base 0, chunks of 100
        // and 100, sent 150: the first chunk ends at 100 and is skipped, and the second is offered
        // from byte 50, 50 bytes long.
        std::uint64_t offset = stream->chunk_base;
        for (const Bytes& chunk : stream->chunks) {
          const std::uint64_t end = offset + chunk.size();
          if (end > stream->sent) {
            const std::size_t skip = stream->sent > offset ? stream->sent - offset : 0;
            vec[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip,
                                      chunk.size() - skip};
            if (count == vec.size()) break;
          }
          offset = end;
        }
        // The FIN goes only when every remaining chunk fits in the 16 entries; otherwise a later
        // round sends it.
        fin = stream->fin_queued && count < vec.size() ? 1 : 0;
      }
    }
    // Packets are written straight into the port's batch.
    std::uint8_t* const out = port_->Space().data();
    ngtcp2_ssize written = 0;
    if (datagram) {
      int accepted = 0;
      const ngtcp2_vec dv{datagrams_.front().data(), datagrams_.front().size()};
      // With the MORE flag, ngtcp2 may return WRITE_MORE to let more frames join the same packet;
      // Space keeps pointing at the same place until Commit, so the next round continues it.
      written = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, out,
                                            udpSize, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                            0, &dv, 1, ts);
      if (accepted != 0) datagrams_.pop_front();
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      // A datagram larger than the peer accepts is dropped, as any lost datagram would be.
      if (written == NGTCP2_ERR_INVALID_ARGUMENT) {
        datagrams_.pop_front();  // larger than the peer takes
        continue;
      }
      if (written < 0) {
        failure = base::Errorf("hysteria2: quic: %s", ngtcp2_strerror(static_cast<int>(written)));
        break;
      }
      // No room for the datagram right now: stop offering datagrams for the rest of this flush and
      // let streams use the packets.
      if (accepted == 0 && written == 0) datagramsBlocked = true;
    } else {
      ngtcp2_ssize used = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin != 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out, udpSize,
                                          &used, flags, id, vec.data(), count, ts);
      if (written < 0) {
        // Out of flow-control credit: mark the stream and move on to others; onExtendStreamData or
        // the next flush clears the mark.
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (fromH3) nghttp3_conn_block_stream(h3_, id);
          if (stream) stream->blocked = true;
          continue;
        }
        // The stream can no longer send; its writers see write_shut and stop.
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (fromH3) nghttp3_conn_shutdown_stream_write(h3_, id);
          if (stream) stream->write_shut = true;
          continue;
        }
        if (written != NGTCP2_ERR_WRITE_MORE) {
          failure = base::Errorf("hysteria2: quic: %s", ngtcp2_strerror(static_cast<int>(written)));
          break;
        }
      }
      // `used` counts the stream bytes that ngtcp2 took; for a proxy stream the FIN counts as sent
      // only once every queued byte has gone.
      if (used >= 0) {
        if (fromH3) {
          nghttp3_conn_add_write_offset(h3_, id, static_cast<std::size_t>(used));
        } else if (stream) {
          stream->sent += static_cast<std::uint64_t>(used);
          if (fin != 0 && stream->sent == stream->queued) stream->fin_sent = true;
        }
      }
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
    }
    // A zero-length write: nothing at all to send ends the flush, as does a stream or HTTP/3 write
    // that the congestion window refuses; a refused datagram only moves on to streams.
    if (written == 0) {
      if (id < 0 && !datagram) break;  // nothing left at all
      if (stream || fromH3) break;     // congestion window full
      continue;
    }
    port_->Commit(static_cast<std::size_t>(written), remote_);
    ++packets;
  }
  // Sends what is left in the batch, including a last short run.
  port_->SendBatch();
  in_flush_ = false;
  if (failure) {
    Close(failure);
    return;
  }
  // Lets ngtcp2 pace the next write from the time of this one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// A steady_timer expiry of max means no wake-up is needed.
void Session::armTimer() {
  if (dead_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const auto at = expiry == UINT64_MAX
                      ? asio::steady_timer::time_point::max()
                      : asio::steady_timer::time_point(std::chrono::nanoseconds(expiry));
  // Re-arming costs a system call, and flush runs for every packet: keep an earlier expiry,
  // whose wake-up finds nothing due and arms the timer again.
  if (timer_running_ && timer_.expiry() <= at) return;
  timer_.expires_at(at);
  timer_running_ = true;
}

// self keeps the session alive as long as the loop runs. operation_aborted comes from armTimer
// moving the expiry, which cancels the pending wait, so the loop simply waits again. After each
// wake the expiry is set to max, so the next armTimer always sets the real one.
asio::awaitable<void> Session::timerLoop() {
  const auto self = shared_from_this();
  timer_running_ = true;
  while (!dead_) {
    auto [ec] = co_await timer_.async_wait(kNoThrow);
    if (dead_) break;
    if (ec == asio::error::operation_aborted) continue;
    timer_.expires_at(asio::steady_timer::time_point::max());
    const int rv = ngtcp2_conn_handle_expiry(conn_, now());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        fail(base::Error("hysteria2: the connection timed out"));
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        fail(base::Error("hysteria2: the handshake timed out"));
      } else {
        Close(base::Errorf("hysteria2: quic: %s", ngtcp2_strerror(rv)));
      }
      break;
    }
    flush();
  }
}

// Unless the connection is already closing or draining, a CONNECTION_CLOSE is sent at once,
// bypassing flush: a TLS alert if there was one, HTTP/3's no-error code after the handshake,
// otherwise the default transport error. notify set to false skips it.
void Session::Close(base::Error why, bool notify) {
  if (dead_) return;
  if (notify && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else if (ngtcp2_conn_get_handshake_completed(conn_) != 0) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, kH3NoError, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const auto space = port_->Space();
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &info, space.data(), space.size(), &ccerr, now());
    if (n > 0) {
      port_->Commit(static_cast<std::size_t>(n), remote_);
      port_->SendBatch();
    }
  }
  // fail then marks the session dead whether or not a close packet left.
  fail(std::move(why));
}

// Runs at most once per session: later calls return at once. The hook is moved out before it is
// called, so a call back into the session finds it already gone.
void Session::fail(base::Error why) {
  if (dead_) return;
  dead_ = true;
  error_ = std::move(why);
  if (auth_ == Auth::kPending) auth_ = Auth::kFailed;
  timer_.cancel();
  wakeAll();
  if (host_ != nullptr) host_->RemoveSession(this);
  if (on_dead_) {
    auto hook = std::move(on_dead_);
    on_dead_ = nullptr;
    hook();
  }
}

// Every waiter is woken to see dead_; streams without an error of their own take the session's.
void Session::wakeAll() {
  ready_wait_.cancel();
  streams_wait_.cancel();
  for (auto& [id, s] : streams_) {
    if (!s->error) s->error = error_;
    s->read_wait.cancel();
    s->write_wait.cancel();
  }
  for (auto& [id, u] : udp_sessions_) {
    u->wait.cancel();
    u->idle.cancel();
  }
}

// Returns no error once authentication succeeded, or the session's error once it is dead.
asio::awaitable<base::Error> Session::WaitReady() {
  const auto self = shared_from_this();
  while (auth_ == Auth::kPending && !dead_) {
    co_await waitSignal(ready_wait_);
  }
  if (dead_) co_return error_;
  co_return base::Error{};
}

// Opens a proxy stream on the client: waits for authentication, opens a stream (waiting for more
// stream credit when blocked), sends the request with random padding, then waits until the
// server's answer is complete. A refusal, malformed answer, error or early end closes the stream
// and is returned.
asio::awaitable<base::Result<std::shared_ptr<StreamState>>> Session::OpenProxyStream(
    std::string address) {
  const auto self = shared_from_this();
  if (auto err = co_await WaitReady()) co_return err;
  std::int64_t id = -1;
  for (;;) {
    if (dead_) co_return error_;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return base::Errorf("hysteria2: open stream: %s", ngtcp2_strerror(rv));
    }
    co_await waitSignal(streams_wait_);
  }
  auto stream = std::make_shared<StreamState>(strand_);
  stream->id = id;
  streams_[id] = stream;
  const Bytes request = EncodeTCPRequest(address, RandomLength(64, 512));
  if (auto err = co_await StreamWrite(stream, request)) {
    StreamClose(stream);
    co_return err;
  }
  for (;;) {
    TCPResponse response;
    const Parse parsed =
        ParseTCPResponse(std::span(stream->recv).subspan(stream->recv_pos), response);
    if (parsed == Parse::kDone) {
      stream->recv_pos += response.consumed;
      // The answer's bytes are credited, and flush sends the window update.
      consumed(id, response.consumed);
      flush();
      if (!response.ok) {
        StreamClose(stream);
        co_return base::Errorf("hysteria2: the server refused %s: %s", address, response.message);
      }
      co_return stream;
    }
    if (parsed == Parse::kBad) {
      StreamClose(stream);
      co_return base::Error("hysteria2: the server's answer is malformed");
    }
    if (stream->error) {
      auto err = stream->error;
      StreamClose(stream);
      co_return err;
    }
    if (stream->recv_fin) {
      StreamClose(stream);
      co_return base::Errorf("hysteria2: the server ended the stream to %s without an answer",
                             address);
    }
    co_await waitSignal(stream->read_wait);
  }
}

// Any use of a stream first sends a server's success answer. Buffered data is returned before EOF
// or errors, so bytes that arrived before the FIN are still delivered.
asio::awaitable<base::Result<std::size_t>> Session::StreamRead(std::shared_ptr<StreamState> stream,
                                                               std::span<std::uint8_t> buffer) {
  const auto self = shared_from_this();
  answer(stream, true, "");
  for (;;) {
    if (stream->unread() > 0) {
      const std::size_t n = std::min(buffer.size(), stream->unread());
      std::memcpy(buffer.data(), stream->recv.data() + stream->recv_pos, n);
      stream->recv_pos += n;
      if (stream->recv_pos == stream->recv.size()) {
        stream->recv.clear();
        stream->recv_pos = 0;
      }
      consumed(stream->id, n);
      // Flushing here sends the window update that the credit just produced.
      flush();
      co_return n;
    }
    if (stream->recv_fin) co_return ErrEOF;
    if (stream->error) co_return stream->error;
    if (dead_) co_return error_;
    if (stream->released) co_return base::Error("hysteria2: stream closed");
    co_await waitSignal(stream->read_wait);
  }
}

// Copies the data into the stream's chunks without letting more than kSendWindow bytes be
// unacknowledged. For example, with 15 MiB in flight, 4 MiB of data queues 1 MiB, then waits for
// acknowledgements before queuing the rest.
asio::awaitable<base::Error> Session::StreamWrite(std::shared_ptr<StreamState> stream,
                                                  std::span<const std::uint8_t> data) {
  const auto self = shared_from_this();
  answer(stream, true, "");
  while (!data.empty()) {
    if (dead_) co_return error_;
    if (stream->error) co_return stream->error;
    if (stream->released || stream->fin_queued || stream->write_shut || stream->closed) {
      co_return base::Error("hysteria2: write on a closed stream");
    }
    const std::uint64_t inFlight = stream->queued - stream->acked;
    if (inFlight >= kSendWindow) {
      co_await waitSignal(stream->write_wait);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(data.size(), kSendWindow - inFlight);
    stream->chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    stream->queued += n;
    data = data.subspan(n);
    flush();
  }
  co_return base::Error{};
}

// Queues the FIN once; flush sends it after all queued data.
asio::awaitable<base::Error> Session::StreamCloseWrite(std::shared_ptr<StreamState> stream) {
  const auto self = shared_from_this();
  answer(stream, true, "");
  if (dead_) co_return error_;
  if (!stream->fin_queued) {
    stream->fin_queued = true;
    flush();
  }
  co_return base::Error{};
}

// Lets go of a stream. A server stream closed before any use answers with a failure and FIN.
// Unread bytes are credited back, reading is stopped unless the peer already ended, and writing is
// reset unless a FIN is queued, in which case the queued data still leaves. Later calls do
// nothing.
void Session::StreamClose(const std::shared_ptr<StreamState>& stream) {
  if (stream->released) return;
  if (server_ && !stream->answered) {
    // Closed before any use: the handler could not reach the target.
    answer(stream, false, "connect failed");
    stream->fin_queued = true;
  }
  stream->released = true;
  if (!stream->error) stream->error = base::Error("hysteria2: stream closed");
  stream->read_wait.cancel();
  stream->write_wait.cancel();
  if (dead_ || stream->closed) return;
  if (stream->unread() > 0) consumed(stream->id, stream->unread());
  stream->recv.clear();
  stream->recv_pos = 0;
  if (!stream->recv_fin) ngtcp2_conn_shutdown_stream_read(conn_, stream->id, kH3NoError);
  if (!stream->fin_queued) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream->id, kH3NoError);
    stream->write_shut = true;
  }
  // Otherwise what is queued still leaves, then the stream ends on its own.
  flush();
}

// A client's sessions take IDs from a counter.
std::shared_ptr<UdpSessionState> Session::OpenUdpSession() {
  auto u = std::make_shared<UdpSessionState>(strand_);
  u->id = next_udp_session_++;
  udp_sessions_[u->id] = u;
  return u;
}

// A server creates a session on the first datagram with a new ID and starts its handler and idle
// watch; beyond kMaxUdpSessions it returns null, and the warning is logged once per connection.
std::shared_ptr<UdpSessionState> Session::serverUdpSession(std::uint32_t id) {
  if (const auto it = udp_sessions_.find(id); it != udp_sessions_.end()) return it->second;
  if (udp_sessions_.size() >= kMaxUdpSessions) {
    // The protocol cannot refuse a session; its datagrams are dropped like any under load.
    if (!udp_cap_logged_ && server_options_->log) {
      server_options_->log("warn", base::Sprintf("hysteria2: a client holds %d datagram sessions; "
                                                 "datagrams for new ones are dropped",
                                                 kMaxUdpSessions));
    }
    udp_cap_logged_ = true;
    return nullptr;
  }
  auto u = std::make_shared<UdpSessionState>(strand_);
  u->id = id;
  udp_sessions_[id] = u;
  asio::co_spawn(server_options_->handler_executor,
                 server_options_->handler->HandlePackets(MakePacketConn(shared_from_this(), u)),
                 asio::detached);
  asio::co_spawn(strand_, udpIdleWatch(u), asio::detached);
  return u;
}

// The protocol has no way to end a datagram session; the server lets quiet ones go. A client
// that sends again later gets a new one.
asio::awaitable<void> Session::udpIdleWatch(std::shared_ptr<UdpSessionState> u) {
  // The timer wakes at last_active plus the timeout. Activity in between moves last_active, so
  // after a wake-up the idle time is measured again; a cancel (aborted wait) just loops round.
  const auto self = shared_from_this();
  const auto timeout = server_options_->udp_timeout;
  while (!u->closed && !dead_) {
    u->idle.expires_at(u->last_active + timeout);
    auto [ec] = co_await u->idle.async_wait(kNoThrow);
    if (u->closed || dead_) break;
    if (!ec && std::chrono::steady_clock::now() >= u->last_active + timeout) {
      UdpClose(u);
      break;
    }
  }
}

// Datagrams before authentication are dropped. A client ignores sessions it did not open,
// fragments are reassembled by the defragger, and a full queue drops the packet.
void Session::onDatagram(std::span<const std::uint8_t> data) {
  if (auth_ != Auth::kOK) return;
  auto message = DecodeUDPMessage(data);
  if (!message) return;
  std::shared_ptr<UdpSessionState> u;
  if (server_) {
    u = serverUdpSession(message->session);
    if (!u) return;
  } else {
    const auto it = udp_sessions_.find(message->session);
    if (it == udp_sessions_.end()) return;
    u = it->second;
  }
  if (u->closed) return;
  u->last_active = std::chrono::steady_clock::now();
  auto whole = u->defragger.Feed(std::move(*message));
  if (!whole) return;
  if (u->queue.size() >= kUdpQueue) return;
  u->queue.push_back({std::move(whole->address), std::move(whole->payload)});
  u->wait.cancel();
}

// Returns the next queued packet and its source address; packets whose address does not parse are
// skipped, and a payload longer than the buffer is cut to fit.
asio::awaitable<base::Result<PacketConn::Packet>> Session::UdpRead(
    std::shared_ptr<UdpSessionState> u, std::span<std::uint8_t> buffer) {
  const auto self = shared_from_this();
  for (;;) {
    if (u->closed) co_return base::Error("hysteria2: packet session closed");
    if (!u->queue.empty()) {
      auto item = std::move(u->queue.front());
      u->queue.pop_front();
      const auto split = base::SplitHostPort(item.address);
      const auto port = split ? base::ParsePort(split->port) : std::nullopt;
      if (!split || !port) continue;
      const std::size_t n = std::min(buffer.size(), item.payload.size());
      std::memcpy(buffer.data(), item.payload.data(), n);
      co_return PacketConn::Packet{n, Address{split->host, *port}};
    }
    if (dead_) co_return error_;
    co_await waitSignal(u->wait);
  }
}

// Each payload gets its own packet ID and is split into fragments that fit maxDatagramPayload; an
// empty result means it cannot be sent at all.
base::Error Session::UdpWrite(const std::shared_ptr<UdpSessionState>& u,
                              std::span<const std::uint8_t> payload, const Address& to) {
  if (dead_) return error_;
  if (u->closed) return base::Error("hysteria2: packet session closed");
  if (!server_ && !udp_enabled_) return base::Error("hysteria2: the server does not relay udp");
  u->last_active = std::chrono::steady_clock::now();
  UDPMessage message;
  message.session = u->id;
  message.packet = next_packet_id_++;
  message.address = to.String();
  message.payload.assign(payload.begin(), payload.end());
  const auto parts = Fragment(message, maxDatagramPayload());
  if (parts.empty()) return base::Errorf("hysteria2: datagram of %d bytes is too large", payload.size());
  for (const auto& part : parts) queueDatagram(part.Encode());
  flush();
  return {};
}

// Wakes the reader and the idle watch, which both see `closed`, and forgets the session; a later
// datagram with this ID opens a new one on a server.
void Session::UdpClose(const std::shared_ptr<UdpSessionState>& u) {
  u->closed = true;
  u->wait.cancel();
  u->idle.cancel();
  udp_sessions_.erase(u->id);
}

namespace {

// Runs `op` on `strand` and hands its result back to the caller's executor.
// Coroutine calls are made in statements of their own, never inside a co_await expression:
// GCC 12 copies class-type arguments of such calls bitwise.
template <typename T>
asio::awaitable<T> onStrand(Strand strand, asio::awaitable<T> op) {
  // Runs `op` inside a coroutine that returns its result wrapped in std::optional; the result is
  // moved out after the hop back to the caller's executor.
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto inner = boxed(std::move(op));
  auto result = co_await asio::co_spawn(strand, std::move(inner), asio::use_awaitable);
  co_return std::move(*result);
}

// Exposes a proxy stream to handlers; every call runs on the session's strand, and the shared_ptrs
// keep session and stream state alive.
class SessionStream final : public Stream {
 public:
  SessionStream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  // Destroying the wrapper closes the stream, so a handler that simply drops it still releases it.
  ~SessionStream() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    auto op = session_->StreamRead(state_, buffer);
    co_return co_await onStrand(session_->strand(), std::move(op));
  }
  asio::awaitable<base::Error> WriteAll(std::span<const std::uint8_t> data) override {
    auto op = session_->StreamWrite(state_, data);
    co_return co_await onStrand(session_->strand(), std::move(op));
  }
  asio::awaitable<base::Error> CloseWrite() override {
    auto op = session_->StreamCloseWrite(state_);
    co_return co_await onStrand(session_->strand(), std::move(op));
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The lambda holds its own shared_ptrs, so the close runs even if the wrapper is gone by then.
    asio::dispatch(session_->strand(),
                   [session = session_, state = state_] { session->StreamClose(state); });
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> state_;
  bool closed_ = false;
};

// Exposes a datagram session to handlers in the same way as SessionStream.
class SessionPacketConn final : public PacketConn {
 public:
  SessionPacketConn(std::shared_ptr<Session> session, std::shared_ptr<UdpSessionState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~SessionPacketConn() override { Close(); }

  asio::awaitable<base::Result<Packet>> ReadFrom(std::span<std::uint8_t> buffer) override {
    auto op = session_->UdpRead(state_, buffer);
    co_return co_await onStrand(session_->strand(), std::move(op));
  }
  asio::awaitable<base::Error> WriteTo(std::span<const std::uint8_t> payload,
                                       const Address& to) override {
    // Arguments are taken by value into the coroutine's own frame; the payload span still points
    // at the caller's bytes, which live while WriteTo is awaited.
    auto write = [](std::shared_ptr<Session> s, std::shared_ptr<UdpSessionState> u,
                    std::span<const std::uint8_t> p, Address a) -> asio::awaitable<base::Error> {
      co_return s->UdpWrite(u, p, a);
    };
    auto op = write(session_, state_, payload, to);
    co_return co_await onStrand(session_->strand(), std::move(op));
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    asio::dispatch(session_->strand(),
                   [session = session_, state = state_] { session->UdpClose(state); });
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<UdpSessionState> state_;
  bool closed_ = false;
};

}  // namespace

// Wraps a stream state for a handler.
std::unique_ptr<Stream> MakeStream(std::shared_ptr<Session> session,
                                   std::shared_ptr<StreamState> state) {
  return std::make_unique<SessionStream>(std::move(session), std::move(state));
}

// Wraps a datagram session for a handler.
std::unique_ptr<PacketConn> MakePacketConn(std::shared_ptr<Session> session,
                                           std::shared_ptr<UdpSessionState> state) {
  return std::make_unique<SessionPacketConn>(std::move(session), std::move(state));
}

}  // namespace brae::core::hysteria2
