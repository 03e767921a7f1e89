#pragma once
// The pure parts of TLS 1.3 (RFC 8446): the key schedule, record protection and the handshake
// messages this client and server exchange. No I/O here, so each piece is testable alone.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/vless/crypto.h"

namespace brae::core::vless::tls {

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kKeyUpdate = 24;

inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr std::size_t kRecordHeader = 5;
// What protection adds to a record's content: the header, the inner content type and the tag.
inline constexpr std::size_t kRecordOverhead = kRecordHeader + 1 + kAeadTagSize;
inline constexpr std::uint16_t kEd25519Scheme = 0x0807;
// Where the 32-byte session id sits inside a ClientHello handshake message.
inline constexpr std::size_t kSessionIdOffset = 39;

struct CipherSuite {
  std::uint16_t id;
  AeadAlg aead;
  HashAlg hash;
};
std::optional<CipherSuite> SuiteById(std::uint16_t id);

// Appends big-endian integers and length-prefixed vectors.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v);
  void U24(std::uint32_t v);
  void Raw(ByteView data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void Raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  // Opens a length prefix of `width` bytes, filled in by Close().
  std::size_t Open(int width);
  void Close(std::size_t mark);
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  std::vector<std::pair<std::size_t, int>> marks_;
};

// Reads what Writer writes; every read fails softly, ok() tells whether all succeeded.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U24();
  ByteView Take(std::size_t n);
  ByteView Vec(int width);
  bool ok() const { return ok_; }
  bool empty() const { return data_.empty(); }

 private:
  ByteView data_;
  bool ok_ = true;
};

Bytes ExpandLabel(HashAlg hash, ByteView secret, std::string_view label, ByteView context,
                  std::size_t length);
Bytes DeriveSecret(HashAlg hash, ByteView secret, std::string_view label, ByteView transcript);

// The secrets of one handshake after the shared secret is known.
struct Schedule {
  HashAlg hash;
  Bytes handshake_secret;
  Bytes client_handshake;
  Bytes server_handshake;
  Bytes master_secret;
  // Filled once the server's Finished is in the transcript.
  Bytes client_application;
  Bytes server_application;

  static Schedule Start(HashAlg hash, ByteView shared_secret, ByteView hello_transcript);
  void Finish(ByteView transcript_to_server_finished);
  Bytes FinishedMac(ByteView base_secret, ByteView transcript) const;
};

// Protects records of one direction with one traffic secret.
class RecordProtector {
 public:
  RecordProtector(const CipherSuite& suite, ByteView secret);
  // Appends a complete record (header included) of `type` carrying `content`.
  void Seal(std::uint8_t type, ByteView content, Bytes& out);
  // Seals a record of `type` whose content is `content`, piece after piece, into `out`: exactly
  // their total size plus kRecordOverhead bytes, laid out as they go on the wire.
  void Seal(std::uint8_t type, std::span<const ByteView> content, std::span<std::uint8_t> out);
  // The content type and content, or an error for a bad tag or an empty inner plaintext.
  base::Result<std::pair<std::uint8_t, Bytes>> Open(ByteView header, ByteView body);
  struct Opened {
    std::uint8_t type = 0;
    std::size_t size = 0;  // content bytes at the start of the output
  };
  // Opens into `out`, which may start at the body itself (opening in place) and has room for
  // the inner plaintext, or for all of it but the content type (an unpadded record's content).
  // On error `out` holds garbage.
  base::Result<Opened> Open(ByteView header, ByteView body, std::span<std::uint8_t> out);
  // Moves to the next traffic secret (KeyUpdate).
  void Update();

 private:
  void Install();
  std::array<std::uint8_t, kAeadNonceSize> Nonce() const;

  CipherSuite suite_;
  Bytes secret_;
  Bytes iv_;
  std::unique_ptr<Aead> aead_;
  std::uint64_t sequence_ = 0;
};

// A handshake message: type, 24-bit length, body.
Bytes HandshakeMessage(std::uint8_t type, ByteView body);

// A ClientHello shaped like a current Chrome's: GREASE, its cipher suites and extensions,
// ALPN h2 and http/1.1, one X25519 key share. The session id is 32 zero bytes at
// kSessionIdOffset, to be filled in by the caller.
Bytes ChromeClientHello(std::string_view server_name, ByteView random, ByteView x25519_public);

struct ClientHelloInfo {
  Bytes random;
  Bytes session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::string server_name;
  Bytes x25519_share;
  bool offers_tls13 = false;
};
base::Result<ClientHelloInfo> ParseClientHello(ByteView message);

struct ServerHelloInfo {
  Bytes random;
  Bytes session_id;
  std::uint16_t cipher_suite = 0;
  std::uint16_t version = 0;
  std::uint16_t group = 0;
  Bytes key_share;
};
base::Result<ServerHelloInfo> ParseServerHello(ByteView message);
Bytes BuildServerHello(ByteView random, ByteView session_id, std::uint16_t suite,
                       ByteView x25519_public);

// The content a CertificateVerify signs.
Bytes ServerVerifyContent(ByteView transcript_hash);

}  // namespace brae::core::vless::tls
