#pragma once
// A TLS 1.3 connection over a TCP socket, both the client side (a Chrome-shaped hello with hooks
// for the session id and the certificate check) and a server side that answers a ClientHello
// already read from the socket. Supports AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305,
// handshake messages split over records or packed together, KeyUpdate and close_notify. For
// direct copy, each direction can leave the record layer and carry raw bytes. Pulls in asio.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/vless/crypto.h"
#include "core/vless/io_buffer.h"
#include "core/vless/tls13.h"

namespace brae::core::vless {

struct TlsClientConfig {
  std::string server_name;
  // Given the ClientHello (session id still zero) and our X25519 private key, returns the
  // 32-byte session id to send; unset means a random one.
  std::function<base::Result<Bytes>(ByteView hello, ByteView private_key)> session_id;
  // Accepts or refuses the server's certificate chain (DER, leaf first). Required.
  std::function<base::Error(const std::vector<Bytes>& chain)> verify_chain;
};

struct TlsServerConfig {
  Bytes certificate;      // the leaf, DER
  Bytes ed25519_private;  // its key, signs CertificateVerify
  // Largest handshake fragment per record; tests use small values to split messages.
  std::size_t handshake_fragment = tls::kMaxPlaintext;
};

// The ClientHello as read from a fresh connection: the message and every byte read for it.
struct ReadHello {
  Bytes message;
  Bytes raw;
};
// Reads the plaintext records that carry the first ClientHello into `hello`; on failure,
// `hello.raw` still holds what was read. Empty records and hellos spread so thin that
// `hello.raw` would pass 128 KiB are refused.
asio::awaitable<base::Error> ReadClientHello(asio::ip::tcp::socket& socket, ReadHello& hello);

class TlsConn {
 public:
  explicit TlsConn(asio::ip::tcp::socket socket);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  asio::awaitable<base::Error> ClientHandshake(const TlsClientConfig& config);
  asio::awaitable<base::Error> ServerHandshake(const TlsServerConfig& config,
                                               const tls::ClientHelloInfo& hello,
                                               ByteView hello_message);

  // Application data; ErrEOF after close_notify or a clean end of the TCP stream. Opens as
  // many buffered records as fit straight into `buffer`.
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer);
  // Like ReadSome, but never opens more than one record: for callers that may switch to raw
  // reading once they have seen what it carries.
  asio::awaitable<base::Result<std::size_t>> ReadOneRecord(std::span<std::uint8_t> buffer);
  asio::awaitable<base::Error> WriteAll(ByteView data);
  // The pieces one after another, sealed straight into the send buffer in full-size records,
  // several records to a socket write.
  asio::awaitable<base::Error> WriteAll(std::span<const ByteView> pieces);
  // close_notify, then the TCP send side is shut.
  asio::awaitable<base::Error> CloseWrite();
  void Close();
  // Moves our sending keys on and, when `request_peer`, asks the peer to do the same.
  asio::awaitable<base::Error> SendKeyUpdate(bool request_peer);

  // From now on reads return what is buffered (decrypted, then undecrypted) and then the raw
  // TCP stream; writes go to the TCP stream unprotected.
  void SwitchReadRaw() { read_raw_ = true; }
  void SwitchWriteRaw() { write_raw_ = true; }

  std::uint16_t cipher_suite() const { return suite_ ? suite_->id : 0; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  struct Record {
    std::uint8_t type = 0;
    Bytes content;
  };
  // A record opened in place at the front of raw_; its content is handed out from `next`.
  struct InPlace {
    std::size_t next = 0;
    std::size_t end = 0;
    std::size_t record = 0;  // header and body, consumed once the content is taken
  };
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buffer,
                                                  std::size_t max_records);
  asio::awaitable<base::Error> Fill(std::size_t want);
  base::Result<std::size_t> BufferedRecord() const;
  base::Result<std::size_t> OpenRecords(std::span<std::uint8_t> buffer, std::size_t max_records);
  base::Error TakeControl(const tls::RecordProtector::Opened& opened, ByteView content);
  std::size_t TakeInPlace(std::span<std::uint8_t> buffer);
  asio::awaitable<base::Result<Record>> ReadRecord();
  asio::awaitable<base::Result<Bytes>> ReadHandshakeMessage();
  base::Error TakePostHandshake(ByteView content);
  asio::awaitable<base::Error> WriteRaw(ByteView data);
  asio::awaitable<base::Error> WriteRaw(std::span<const ByteView> pieces);
  void SealPieces(std::span<const ByteView>& pieces, std::size_t& offset, std::size_t size,
                  IoBuffer& out);
  void SealHandshake(ByteView messages, std::size_t fragment, Bytes& out);

  asio::ip::tcp::socket socket_;
  IoBuffer raw_;  // read from the socket, not yet taken as records
  int small_reads_ = 0;  // in a row
  InPlace in_place_;
  base::Error read_error_;  // ends every read from the first failure on
  Bytes handshake_;         // handshake bytes not yet taken as messages
  IoBuffer out_;            // records on their way to the socket
  bool writing_ = false;    // out_ is in use
  int small_writes_ = 0;    // in a row
  std::vector<ByteView> record_pieces_;
  std::optional<tls::CipherSuite> suite_;
  std::unique_ptr<tls::RecordProtector> reader_;
  std::unique_ptr<tls::RecordProtector> writer_;
  bool read_raw_ = false;
  bool write_raw_ = false;
  bool peer_closed_ = false;
  bool update_owed_ = false;
};

}  // namespace brae::core::vless
