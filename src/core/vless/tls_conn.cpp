/*
 * Runs TLS 1.3 over an asio TCP socket for either side of a connection. ReadClientHello pulls a
 * server's first hello, keeping the exact bytes read. ClientHandshake and ServerHandshake then
 * exchange handshake messages, derive keys through tls::Schedule, and install the reader_ and
 * writer_ RecordProtectors, first with handshake secrets and then with application secrets. After
 * that, Read opens buffered records from raw_, either straight into the caller's buffer or in
 * place, and tracks progress through in_place_, read_error_ and peer_closed_. WriteAll seals
 * batches through out_. Post-handshake KeyUpdates pass between the two paths through update_owed_,
 * and the read_raw_ and write_raw_ flags bypass protection entirely.
 */
#include "core/vless/tls_conn.h"

// GCC 12 misreads asio's coroutine frame allocator in long coroutines as a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <limits>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "core/adapter.h"

namespace brae::core::vless {
namespace {

// Awaiting with as_tuple yields an (error_code, size) pair instead of throwing, so every call site
// checks ec itself.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// One record header plus the largest protected body: the unit the read buffer is sized and grown
// in.
constexpr std::size_t kWholeRecord = tls::kRecordHeader + tls::kMaxCiphertext;
// Room for several records per socket read once data flows: all of a peer's batch (see
// kWriteBatch) after a record left over from the one before.
constexpr std::size_t kMaxReadBuffer = 5 * kWholeRecord;
// Plaintext sealed per socket write: a few full-size records.
constexpr std::size_t kWriteBatch = 4 * tls::kMaxPlaintext;
// Reads or writes in a row that small before a buffer shrinks back to one record.
constexpr int kQuiet = 8;

// Asks the socket to take all that is left in each write: asio's own rule stops every write at
// 64 KiB, a little under four full records, so a batch would take two system calls.
auto WholeWrites(std::size_t size) {
  return [size](const std::error_code& ec, std::size_t done) -> std::size_t {
    return ec ? 0 : size - done;
  };
}

base::Error IoError(std::string_view op, const std::error_code& ec) {
  return base::Error(base::Sprintf("tls: %s: %s", op, ec.message()));
}

// Big-endian 16-bit length from header bytes 3 and 4; bytes 0x40 0x11 give 16401. The caller must
// supply at least five bytes.
std::size_t RecordLength(ByteView header) { return (std::size_t{header[3]} << 8) | header[4]; }

// A record header as peers send it: a known type, version 3.x, a sane length.
base::Error CheckHeader(ByteView header) {
  // Only the first version byte is checked; the second may be anything. The type must lie in the
  // range from change-cipher-spec to application data.
  const std::uint8_t type = header[0];
  if (type < tls::kChangeCipherSpec || type > tls::kApplicationData || header[1] != 3) {
    return base::Error("tls: peer sent something that is not a TLS record");
  }
  if (RecordLength(header) > tls::kMaxCiphertext) return base::Error("tls: oversized record");
  return {};
}

// Deleters that let unique_ptr free OpenSSL objects on every early return.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Parses the DER leaf and picks a digest from the signature scheme, then verifies the signature
// over content in one call. The Ed25519 scheme leaves md null, three schemes use a digest alone,
// and three more also switch to PSS padding with a salt as long as the digest. Any unknown scheme
// is an error.
base::Error VerifySignature(ByteView leaf, std::uint16_t scheme, ByteView content,
                            ByteView signature) {
  const unsigned char* p = leaf.data();
  const std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(leaf.size())));
  if (!cert) return base::Error("tls: malformed server certificate");
  // The key belongs to cert and lives only as long as it does, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return base::Error("tls: server certificate without a usable key");
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case tls::kEd25519Scheme: break;
    case 0x0403: md = EVP_sha256(); break;
    case 0x0503: md = EVP_sha384(); break;
    case 0x0603: md = EVP_sha512(); break;
    case 0x0804: md = EVP_sha256(); pss = true; break;
    case 0x0805: md = EVP_sha384(); pss = true; break;
    case 0x0806: md = EVP_sha512(); pss = true; break;
    default: return base::Errorf("tls: unsupported signature scheme %x", scheme);
  }
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // A key whose type does not fit the chosen digest, or a null digest with a non-Ed25519 key,
  // fails here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return base::Error("tls: certificate key does not fit its signature scheme");
  }
  // pctx was filled by EVP_DigestVerifyInit and is owned by ctx, so it is not freed separately.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return base::Error("tls: certificate key does not fit its signature scheme");
  }
  // One-shot verification, which the Ed25519 case needs because it cannot hash in steps.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                       content.size()) != 1) {
    return base::Error("tls: bad CertificateVerify signature");
  }
  return {};
}

// Skips the four-byte handshake header and the request context with its one-byte length, then
// walks the list with its three-byte length. Each entry is a certificate with a three-byte length
// followed by extensions with a two-byte length; the extensions are dropped. Chain order follows
// the list, so front() is the leaf.
base::Result<std::vector<Bytes>> ParseCertificate(ByteView message) {
  tls::Reader r(message.subspan(4));
  r.Vec(1);
  tls::Reader list(r.Vec(3));
  std::vector<Bytes> chain;
  // Stops at the first read that leaves list not ok(); the check after the loop turns that into an
  // error.
  while (list.ok() && !list.empty()) {
    const ByteView cert = list.Vec(3);
    list.Vec(2);
    chain.emplace_back(cert.begin(), cert.end());
  }
  if (!r.ok() || !list.ok() || chain.empty()) {
    return base::Error("tls: malformed or empty Certificate");
  }
  return chain;
}

void Append(Bytes& to, ByteView data) { to.insert(to.end(), data.begin(), data.end()); }

// Writes an unprotected record: type, the two version bytes and the content length in two bytes,
// then the content. Used before keys exist and for change-cipher-spec.
void PlainRecord(std::uint8_t type, std::uint16_t version, ByteView content, Bytes& out) {
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(version >> 8));
  out.push_back(static_cast<std::uint8_t>(version));
  out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(content.size()));
  Append(out, content);
}

// Handshake header: a type byte and a 24-bit length. The result is header plus body, so 08 00 00
// 02 gives 6, and it is 0 while fewer than four bytes are buffered.
std::size_t MessageLength(ByteView buffered) {
  if (buffered.size() < 4) return 0;
  return 4 + ((std::size_t{buffered[1]} << 16) | (std::size_t{buffered[2]} << 8) | buffered[3]);
}

constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;
// What an unauthenticated peer may make us hold before the hello is checked: room for the
// largest message even when it comes in small records.
constexpr std::size_t kMaxHelloRead = 2 * kMaxHandshakeMessage;

// Message type 0 in the error stands for an empty message.
base::Error ExpectType(ByteView message, std::uint8_t type) {
  if (message.empty() || message[0] != type) {
    return base::Errorf("tls: unexpected handshake message %d (wanted %d)",
                        message.empty() ? 0 : message[0], type);
  }
  return {};
}

}  // namespace

// Reads one record at a time. Every byte read, headers included, goes to hello.raw; only record
// bodies go to hello.message. It stops once hello.message holds a whole handshake message. Bytes
// are appended before errors are checked, so raw keeps exactly what the socket delivered even on a
// short read. Anything past the single message is refused.
asio::awaitable<base::Error> ReadClientHello(asio::ip::tcp::socket& socket, ReadHello& hello) {
  const base::Error spread("tls: ClientHello spread over too many records");
  for (;;) {
    std::array<std::uint8_t, 5> header{};
    // Checked before each read so raw never grows past kMaxHelloRead, even when the peer sends
    // many tiny records.
    if (hello.raw.size() + header.size() > kMaxHelloRead) co_return spread;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
    Append(hello.raw, ByteView(header.data(), n));
    if (ec) co_return IoError("read ClientHello", ec);
    if (auto err = CheckHeader(header)) co_return err;
    if (header[0] != tls::kHandshake) co_return base::Error("tls: expected a handshake record");
    // Same as RecordLength.
    const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
    // Zero-length handshake records are forbidden (RFC 8446 5.1) and would read on forever.
    if (length == 0) co_return base::Error("tls: empty handshake record");
    if (hello.raw.size() + length > kMaxHelloRead) co_return spread;
    Bytes body(length);
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(body), kNoThrow);
    Append(hello.raw, ByteView(body.data(), m));
    if (ec2) co_return IoError("read ClientHello", ec2);
    Append(hello.message, body);
    const std::size_t message = MessageLength(hello.message);
    if (message > kMaxHandshakeMessage) co_return base::Error("tls: oversized ClientHello");
    // Length 0 means the four-byte header is not complete yet, so reading continues.
    if (message != 0 && hello.message.size() >= message) {
      // The hello must end exactly at the end of a record's body; extra bytes are not kept for
      // later.
      if (hello.message.size() > message) {
        co_return base::Error("tls: data after the ClientHello");
      }
      co_return base::Error{};
    }
  }
}

TlsConn::TlsConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
TlsConn::~TlsConn() = default;

// Reads until raw_ holds at least want bytes. The buffer is shrunk only while empty, so no data is
// lost. It grows when reads fill it. EOF with nothing buffered is a clean ErrEOF; with a partial
// record buffered it is an error.
asio::awaitable<base::Error> TlsConn::Fill(std::size_t want) {
  // Quiet connections give back what a burst made the buffer grow to.
  if (raw_.empty() && small_reads_ >= kQuiet) raw_.Shrink(kWholeRecord);
  raw_.Reserve(kWholeRecord);
  while (raw_.size() < want) {
    // Reads stay large: the data moves to the front once the space after it is under a record.
    const std::size_t free = raw_.capacity() - raw_.size();
    const std::span<std::uint8_t> room =
        raw_.Room(std::max(want - raw_.size(), std::min(free, kWholeRecord)));
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    kNoThrow);
    // Committed before ec is examined, so bytes that arrive with an error or EOF stay buffered.
    raw_.Commit(n);
    // Counts reads in a row that were shorter than a record, up to kQuiet; any full-record read
    // starts the count over.
    small_reads_ = n < kWholeRecord ? std::min(small_reads_ + 1, kQuiet) : 0;
    if (ec == asio::error::eof) {
      co_return raw_.empty() ? ErrEOF : base::Error("tls: unexpected EOF");
    }
    if (ec) co_return IoError("read", ec);
    // A read that fills the buffer means data comes faster than one record at a time: room for
    // several then, while quiet connections keep a small buffer.
    if (n == room.size() && raw_.capacity() < kMaxReadBuffer) {
      // Doubles from one record to two, then four, then stops at the five-record cap.
      raw_.Reserve(std::min(2 * raw_.capacity(), kMaxReadBuffer));
    }
  }
  co_return base::Error{};
}

// Returns 0 until both the header and the whole body are buffered, then the full record size
// including the header. A bad header is an error even before the body arrives.
base::Result<std::size_t> TlsConn::BufferedRecord() const {
  const ByteView data = raw_.data();
  if (data.size() < tls::kRecordHeader) return std::size_t{0};
  if (auto err = CheckHeader(data)) return err;
  const std::size_t size = tls::kRecordHeader + RecordLength(data);
  return data.size() < size ? std::size_t{0} : size;
}

// Used during the handshake. Until reader_ exists, every record is returned as plain content, and
// change-cipher-spec records always are. Once keys are set, only application-data records are
// accepted, and they are opened to their inner type.
asio::awaitable<base::Result<TlsConn::Record>> TlsConn::ReadRecord() {
  if (auto err = co_await Fill(tls::kRecordHeader)) co_return err;
  if (auto err = CheckHeader(raw_.data())) co_return err;
  const std::size_t size = tls::kRecordHeader + RecordLength(raw_.data());
  if (auto err = co_await Fill(size)) {
    // EOF after a whole header means a truncated record, never a clean close.
    co_return err.SameAs(ErrEOF) ? base::Error("tls: unexpected EOF") : err;
  }
  const std::span<std::uint8_t> whole = raw_.data().first(size);
  std::array<std::uint8_t, tls::kRecordHeader> head{};
  std::copy_n(whole.begin(), head.size(), head.begin());
  const ByteView body = whole.subspan(tls::kRecordHeader);
  Record record;
  record.type = head[0];
  if (record.type == tls::kChangeCipherSpec || !reader_) {
    // A change-cipher-spec from a compatibility-mode peer carries nothing.
    if (record.type == tls::kAlert && !reader_) {
      co_return base::Errorf("tls: peer sent alert %d", body.size() > 1 ? body[1] : 0);
    }
    record.content.assign(body.begin(), body.end());
    raw_.Consume(size);
    co_return record;
  }
  if (record.type != tls::kApplicationData) {
    co_return base::Error("tls: unprotected record after the keys were set");
  }
  auto opened = reader_->Open(head, body);
  // The record leaves the buffer whether or not it opened, so a failed record is not retried.
  raw_.Consume(size);
  if (!opened) co_return opened.error();
  record.type = opened->first;
  record.content = std::move(opened->second);
  if (record.content.size() > tls::kMaxPlaintext) co_return base::Error("tls: oversized record");
  co_return record;
}

// Returns the next whole handshake message from handshake_, reading records as needed. A message
// may span records, or several may share one; anything after the returned message stays in
// handshake_. Change-cipher-spec records are skipped.
asio::awaitable<base::Result<Bytes>> TlsConn::ReadHandshakeMessage() {
  for (;;) {
    const std::size_t length = MessageLength(handshake_);
    if (length > kMaxHandshakeMessage) co_return base::Error("tls: oversized handshake message");
    if (length != 0 && handshake_.size() >= length) {
      Bytes message(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(length));
      handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(length));
      co_return message;
    }
    auto record = co_await ReadRecord();
    if (!record) co_return record.error();
    if (record->type == tls::kChangeCipherSpec) continue;
    if (record->type == tls::kAlert) {
      co_return base::Errorf("tls: peer sent alert %d",
                             record->content.size() > 1 ? record->content[1] : 0);
    }
    if (record->type != tls::kHandshake) co_return base::Error("tls: expected a handshake record");
    Append(handshake_, record->content);
  }
}

// Seals messages in chunks of fragment bytes, one record each: 10 bytes with fragment 4 give
// records of 4, 4 and 2. Empty input seals nothing. fragment must be non-zero for the loop to
// advance.
void TlsConn::SealHandshake(ByteView messages, std::size_t fragment, Bytes& out) {
  for (std::size_t at = 0; at < messages.size(); at += fragment) {
    writer_->Seal(tls::kHandshake, messages.subspan(at, std::min(fragment, messages.size() - at)),
                  out);
  }
}

asio::awaitable<base::Error> TlsConn::WriteRaw(ByteView data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            WholeWrites(data.size()), kNoThrow);
  if (ec) co_return IoError("write", ec);
  co_return base::Error{};
}

asio::awaitable<base::Error> TlsConn::WriteRaw(std::span<const ByteView> pieces) {
  // A single piece takes the plain write path; more pieces go out as one gather write.
  if (pieces.size() == 1) co_return co_await WriteRaw(pieces.front());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  std::size_t size = 0;
  for (const ByteView piece : pieces) {
    buffers.emplace_back(piece.data(), piece.size());
    size += piece.size();
  }
  auto [ec, n] = co_await asio::async_write(socket_, buffers, WholeWrites(size), kNoThrow);
  if (ec) co_return IoError("write", ec);
  co_return base::Error{};
}

// Sends a browser-shaped hello, reads ServerHello, then reads EncryptedExtensions, Certificate,
// CertificateVerify and Finished under the server handshake key. Each message is checked and added
// to the transcript in turn. Then it sends change-cipher-spec and its own Finished, and switches
// both directions to application keys.
asio::awaitable<base::Error> TlsConn::ClientHandshake(const TlsClientConfig& config) {
  const X25519Pair key = X25519Generate();
  Bytes hello = tls::ChromeClientHello(config.server_name, RandomBytes(32), key.public_key);
  Bytes session_id = RandomBytes(32);
  if (config.session_id) {
    // The callback sees the hello with the session id field as ChromeClientHello left it, plus the
    // private key; its result replaces the random id.
    auto sealed = config.session_id(hello, key.private_key);
    if (!sealed) co_return sealed.error();
    session_id = std::move(*sealed);
  }
  std::copy(session_id.begin(), session_id.end(),
            hello.begin() + static_cast<std::ptrdiff_t>(tls::kSessionIdOffset));
  Bytes out;
  // The first hello record carries a different legacy version value from the 0x0303 used for every
  // later record here.
  PlainRecord(tls::kHandshake, 0x0301, hello, out);
  if (auto err = co_await WriteRaw(out)) co_return err;

  auto server_hello = co_await ReadHandshakeMessage();
  if (!server_hello) co_return server_hello.error();
  auto info = tls::ParseServerHello(*server_hello);
  if (!info) co_return info.error();
  if (info->session_id != session_id) co_return base::Error("tls: server did not echo the session id");
  suite_ = tls::SuiteById(info->cipher_suite);
  if (!suite_) co_return base::Errorf("tls: server chose cipher suite %x", info->cipher_suite);
  // Records after this point are opened with handshake keys, so bytes that arrived unprotected in
  // the ServerHello's record must not be taken as part of the encrypted messages.
  if (!handshake_.empty()) co_return base::Error("tls: handshake data before the key change");
  auto shared = X25519Shared(key.private_key, info->key_share);
  if (!shared) co_return shared.error();
  // The transcript holds bare handshake messages, with the hello as sent, after its session id was
  // patched in.
  Bytes transcript = hello;
  Append(transcript, *server_hello);
  tls::Schedule schedule = tls::Schedule::Start(suite_->hash, *shared, transcript);
  reader_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.server_handshake);

  auto extensions = co_await ReadHandshakeMessage();
  if (!extensions) co_return extensions.error();
  if (auto err = ExpectType(*extensions, tls::kEncryptedExtensions)) co_return err;
  Append(transcript, *extensions);

  auto certificate = co_await ReadHandshakeMessage();
  if (!certificate) co_return certificate.error();
  if (auto err = ExpectType(*certificate, tls::kCertificate)) co_return err;
  auto chain = ParseCertificate(*certificate);
  if (!chain) co_return chain.error();
  // Trust in the chain is left to the config's callback. The signature check below then ties the
  // leaf to this handshake.
  if (auto err = config.verify_chain(*chain)) co_return err;
  Append(transcript, *certificate);

  auto verify = co_await ReadHandshakeMessage();
  if (!verify) co_return verify.error();
  if (auto err = ExpectType(*verify, tls::kCertificateVerify)) co_return err;
  {
    tls::Reader r(ByteView(*verify).subspan(4));
    const std::uint16_t scheme = r.U16();
    const ByteView signature = r.Vec(2);
    if (!r.ok()) co_return base::Error("tls: malformed CertificateVerify");
    // The signed content covers the transcript through Certificate, which is why CertificateVerify
    // is appended only afterwards.
    const Bytes content = tls::ServerVerifyContent(Digest(suite_->hash, transcript));
    if (auto err = VerifySignature(chain->front(), scheme, content, signature)) co_return err;
  }
  Append(transcript, *verify);

  auto finished = co_await ReadHandshakeMessage();
  if (!finished) co_return finished.error();
  if (auto err = ExpectType(*finished, tls::kFinished)) co_return err;
  // The expected MAC covers everything through CertificateVerify. Only the bytes after the
  // four-byte header are compared, in constant time.
  const Bytes expected = schedule.FinishedMac(schedule.server_handshake, transcript);
  if (!ConstantTimeEqual(ByteView(*finished).subspan(4), expected)) {
    co_return base::Error("tls: server Finished does not verify");
  }
  Append(transcript, *finished);
  // Finish takes the transcript through the server Finished; the application secrets used below
  // are read only after it.
  schedule.Finish(transcript);

  out.clear();
  PlainRecord(tls::kChangeCipherSpec, 0x0303, Bytes{1}, out);
  // The client handshake key is used only for the Finished sealed next.
  writer_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.client_handshake);
  const Bytes mac = schedule.FinishedMac(schedule.client_handshake, transcript);
  writer_->Seal(tls::kHandshake, tls::HandshakeMessage(tls::kFinished, mac), out);
  if (auto err = co_await WriteRaw(out)) co_return err;
  // Both directions switch to application keys only after the Finished has been written under the
  // handshake key.
  reader_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.server_application);
  writer_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.client_application);
  // Messages that shared a record with the server Finished are treated as post-handshake messages.
  if (!handshake_.empty()) {
    if (auto err = TakePostHandshake({})) co_return err;
  }
  co_return base::Error{};
}

// Accepts only a TLS 1.3 offer with an X25519 share and takes the first client suite that
// SuiteById knows, in the client's order. It sends ServerHello and change-cipher-spec plain, then
// EncryptedExtensions, a one-certificate chain, an Ed25519 CertificateVerify and Finished under
// the server handshake key, all in one write. Then it waits for the client Finished.
asio::awaitable<base::Error> TlsConn::ServerHandshake(const TlsServerConfig& config,
                                                      const tls::ClientHelloInfo& hello,
                                                      ByteView hello_message) {
  if (!hello.offers_tls13 || hello.x25519_share.empty()) {
    co_return base::Error("tls: client offers neither TLS 1.3 nor an X25519 key share");
  }
  for (const std::uint16_t id : hello.cipher_suites) {
    if ((suite_ = tls::SuiteById(id))) break;
  }
  if (!suite_) co_return base::Error("tls: no cipher suite in common");
  const X25519Pair key = X25519Generate();
  auto shared = X25519Shared(key.private_key, hello.x25519_share);
  if (!shared) co_return shared.error();
  const Bytes server_hello =
      tls::BuildServerHello(RandomBytes(32), hello.session_id, suite_->id, key.public_key);
  Bytes transcript(hello_message.begin(), hello_message.end());
  Append(transcript, server_hello);
  tls::Schedule schedule = tls::Schedule::Start(suite_->hash, *shared, transcript);

  Bytes out;
  PlainRecord(tls::kHandshake, 0x0303, server_hello, out);
  PlainRecord(tls::kChangeCipherSpec, 0x0303, Bytes{1}, out);
  writer_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.server_handshake);
  // One record per message (split further when small fragments are asked for), as common
  // servers send them.
  const std::size_t fragment = std::max<std::size_t>(1, config.handshake_fragment);
  const auto send = [&](const Bytes& message) {
    // Appended before sealing, so each later digest and MAC covers every message already sent.
    Append(transcript, message);
    SealHandshake(message, fragment, out);
  };
  // The extension block is just an empty list: two zero length bytes.
  send(tls::HandshakeMessage(tls::kEncryptedExtensions, Bytes{0, 0}));
  {
    // Empty request context, then a three-byte list holding one entry: the configured certificate
    // and an empty two-byte extension block.
    tls::Writer w;
    w.U8(0);
    const auto list = w.Open(3);
    const auto cert = w.Open(3);
    w.Raw(config.certificate);
    w.Close(cert);
    w.U16(0);
    w.Close(list);
    send(tls::HandshakeMessage(tls::kCertificate, w.bytes()));
  }
  {
    // The signature covers the transcript through Certificate and always uses the Ed25519 scheme.
    const Bytes content = tls::ServerVerifyContent(Digest(suite_->hash, transcript));
    tls::Writer w;
    w.U16(tls::kEd25519Scheme);
    const auto signature = w.Open(2);
    w.Raw(Ed25519Sign(config.ed25519_private, content));
    w.Close(signature);
    send(tls::HandshakeMessage(tls::kCertificateVerify, w.bytes()));
  }
  send(tls::HandshakeMessage(tls::kFinished,
                             schedule.FinishedMac(schedule.server_handshake, transcript)));
  if (auto err = co_await WriteRaw(out)) co_return err;
  // Finish sees the transcript through the server Finished only; the client Finished is never
  // added to it.
  schedule.Finish(transcript);

  // Set after the flight is written; the client's change-cipher-spec, if any, is skipped by
  // ReadHandshakeMessage.
  reader_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.client_handshake);
  auto client_finished = co_await ReadHandshakeMessage();
  if (!client_finished) co_return client_finished.error();
  const Bytes expected = schedule.FinishedMac(schedule.client_handshake, transcript);
  // A returned message always holds at least its four-byte header, so the type byte and subspan(4)
  // are in range.
  if ((*client_finished)[0] != tls::kFinished ||
      !ConstantTimeEqual(ByteView(*client_finished).subspan(4), expected)) {
    co_return base::Error("tls: client Finished does not verify");
  }
  // Nothing may follow the client Finished under the handshake keys.
  if (!handshake_.empty()) co_return base::Error("tls: handshake data after the client Finished");
  reader_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.client_application);
  writer_ = std::make_unique<tls::RecordProtector>(*suite_, schedule.server_application);
  co_return base::Error{};
}

// Appends content and handles every complete message in handshake_; a partial message stays
// buffered for the next record. A KeyUpdate must carry exactly one byte, 0 or 1. A 1 asks us to
// update too, which is recorded in update_owed_ for WriteAll or SendKeyUpdate. The read key rolls
// forward right away. New session tickets are dropped, and any other type is an error.
base::Error TlsConn::TakePostHandshake(ByteView content) {
  Append(handshake_, content);
  for (;;) {
    const std::size_t length = MessageLength(handshake_);
    if (length > kMaxHandshakeMessage) return base::Error("tls: oversized handshake message");
    if (length == 0 || handshake_.size() < length) return {};
    const std::uint8_t type = handshake_[0];
    if (type == tls::kKeyUpdate) {
      if (length != 5 || handshake_[4] > 1) return base::Error("tls: malformed KeyUpdate");
      update_owed_ = update_owed_ || handshake_[4] == 1;
      reader_->Update();
    } else if (type != tls::kNewSessionTicket) {
      return base::Errorf("tls: unexpected handshake message %d after the handshake", type);
    }
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

asio::awaitable<base::Result<std::size_t>> TlsConn::ReadSome(std::span<std::uint8_t> buffer) {
  // Opens as many buffered records as fit; ReadOneRecord below stops after one.
  co_return co_await Read(buffer, std::numeric_limits<std::size_t>::max());
}

asio::awaitable<base::Result<std::size_t>> TlsConn::ReadOneRecord(
    std::span<std::uint8_t> buffer) {
  co_return co_await Read(buffer, 1);
}

asio::awaitable<base::Result<std::size_t>> TlsConn::Read(std::span<std::uint8_t> buffer,
                                                         std::size_t max_records) {
  // Checked in this order: content left from an in-place record, raw mode, a stored read error, a
  // peer close, then buffered records. Only when none gives data is the socket read, for exactly
  // the next header or record.
  for (;;) {
    if (in_place_.record > 0) co_return TakeInPlace(buffer);
    if (read_raw_) {
      // In raw mode, bytes already buffered in raw_ are handed out before the socket is read.
      if (!raw_.empty()) {
        const std::size_t n = std::min(buffer.size(), raw_.size());
        std::copy_n(raw_.data().begin(), n, buffer.begin());
        raw_.Consume(n);
        co_return n;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      kNoThrow);
      if (ec == asio::error::eof) co_return ErrEOF;
      if (ec) co_return IoError("read", ec);
      co_return n;
    }
    // Kept from an earlier failed read, so every later call fails the same way.
    if (read_error_) co_return read_error_;
    if (peer_closed_) co_return ErrEOF;
    auto opened = OpenRecords(buffer, max_records);
    if (!opened) co_return opened.error();
    if (*opened > 0) co_return *opened;
    // OpenRecords may have opened a record in place or seen a close without filling anything; the
    // next pass delivers that.
    if (in_place_.record > 0 || peer_closed_) continue;
    auto next = BufferedRecord();
    if (!next) co_return next.error();
    if (*next > 0) continue;  // stopped after a control record
    const ByteView data = raw_.data();
    // Reads just the header when it is incomplete, otherwise the whole record.
    const std::size_t want = data.size() < tls::kRecordHeader
                                 ? tls::kRecordHeader
                                 : tls::kRecordHeader + RecordLength(data);
    if (auto err = co_await Fill(want)) co_return err;
  }
}

// Opens up to max_records whole records from the front of raw_ into buffer. It stops at an
// incomplete record, after a close alert, or at a record that cannot go straight into the buffer
// once something is already there. Handshake and alert records are handled on the way. A failure
// stores read_error_ but still returns any data already filled.
base::Result<std::size_t> TlsConn::OpenRecords(std::span<std::uint8_t> buffer,
                                               std::size_t max_records) {
  std::size_t filled = 0;
  // What is already in `buffer` is returned first; the error stays for every later read.
  const auto fail = [&](base::Error err) -> base::Result<std::size_t> {
    read_error_ = err;
    if (filled == 0) return err;
    return filled;
  };
  for (std::size_t count = 0; count < max_records && !peer_closed_; ++count) {
    auto size = BufferedRecord();
    if (!size) return fail(size.error());
    if (*size == 0) break;
    const std::span<std::uint8_t> record = raw_.data().first(*size);
    const ByteView header = record.first(tls::kRecordHeader);
    if (header[0] != tls::kApplicationData) {
      return fail(base::Error(header[0] == tls::kChangeCipherSpec
                                  ? "tls: unexpected record type"
                                  : "tls: unprotected record after the keys were set"));
    }
    const std::span<std::uint8_t> body = record.subspan(tls::kRecordHeader);
    // Straight into the caller's buffer when the content fits (unless padded), else in place.
    const std::size_t room = buffer.size() - filled;
    // The content is at most body minus tag minus the inner type byte. A 117-byte body with a
    // 16-byte tag goes direct only when at least 100 bytes of room remain.
    const bool direct = body.size() > kAeadTagSize && body.size() - kAeadTagSize - 1 <= room;
    // A record that must be opened in place waits for the next call, so data already delivered is
    // returned first.
    if (!direct && filled > 0) break;
    const std::span<std::uint8_t> out =
        direct ? buffer.subspan(filled, std::min(room, body.size() - kAeadTagSize)) : body;
    auto opened = reader_->Open(header, body, out);
    if (!opened) return fail(opened.error());
    if (opened->size > tls::kMaxPlaintext) return fail(base::Error("tls: oversized record"));
    if (opened->type == tls::kApplicationData) {
      // The record stays in raw_. in_place_ marks its content from offset kRecordHeader, valid
      // because the record sits at the front of raw_, plus the record size to consume once
      // TakeInPlace has copied it all out. Empty application records are consumed at once.
      if (!direct && opened->size > 0) {
        in_place_ = {tls::kRecordHeader, tls::kRecordHeader + opened->size, *size};
        break;
      }
      raw_.Consume(*size);
      filled += opened->size;
      continue;
    }
    // The control content sits at the start of out, whether out is the caller's buffer or the
    // body.
    auto err = TakeControl(*opened, out.first(opened->size));
    raw_.Consume(*size);
    if (err) return fail(err);
  }
  return filled;
}

// A close is exactly two bytes with a zero second byte; it sets peer_closed_, so later reads
// return ErrEOF. Any other alert, and any type other than handshake or alert, is an error.
base::Error TlsConn::TakeControl(const tls::RecordProtector::Opened& opened, ByteView content) {
  switch (opened.type) {
    case tls::kHandshake:
      return TakePostHandshake(content);
    case tls::kAlert:
      if (content.size() == 2 && content[1] == 0) {
        peer_closed_ = true;
        return {};
      }
      return base::Errorf("tls: peer sent alert %d", content.size() > 1 ? content[1] : 0);
    default:
      return base::Error("tls: unexpected record type");
  }
}

std::size_t TlsConn::TakeInPlace(std::span<std::uint8_t> buffer) {
  // Copies from the next unread byte of the opened content. Once it is all taken, the whole record
  // is consumed and a zeroed in_place_ marks that none is pending.
  const std::size_t n = std::min(buffer.size(), in_place_.end - in_place_.next);
  std::copy_n(raw_.data().begin() + static_cast<std::ptrdiff_t>(in_place_.next), n,
              buffer.begin());
  in_place_.next += n;
  if (in_place_.next == in_place_.end) {
    raw_.Consume(in_place_.record);
    in_place_ = {};
  }
  return n;
}

asio::awaitable<base::Error> TlsConn::WriteAll(ByteView data) {
  const std::array<ByteView, 1> pieces = {data};
  co_return co_await WriteAll(std::span<const ByteView>(pieces));
}

// Collects exactly size bytes from pieces, starting at offset, as views with no copy, and seals
// them as one record into out. It advances pieces and offset so the next call continues where this
// one stopped; empty pieces are skipped. Pieces {3 bytes, 5 bytes} with offset 0 and size 4 take 3
// then 1, leaving the second piece with offset 1. pieces must hold at least size bytes.
void TlsConn::SealPieces(std::span<const ByteView>& pieces, std::size_t& offset,
                         std::size_t size, IoBuffer& out) {
  record_pieces_.clear();
  for (std::size_t left = size; left > 0;) {
    const ByteView piece = pieces.front().subspan(offset);
    const std::size_t take = std::min(left, piece.size());
    if (take > 0) record_pieces_.push_back(piece.first(take));
    left -= take;
    offset += take;
    if (offset == pieces.front().size()) {
      pieces = pieces.subspan(1);
      offset = 0;
    }
  }
  const std::size_t sealed = size + tls::kRecordOverhead;
  // Seal writes exactly size plus the record overhead into the reserved room.
  writer_->Seal(tls::kApplicationData, record_pieces_, out.Room(sealed).first(sealed));
  out.Commit(sealed);
}

// Seals up to kWriteBatch bytes of plaintext at a time, as records of at most kMaxPlaintext, into
// one buffer. Each batch goes out in a single write. A KeyUpdate owed to the peer is sealed first,
// under the old key. With no data at all, one pass still runs, so an owed KeyUpdate is sent on its
// own.
asio::awaitable<base::Error> TlsConn::WriteAll(std::span<const ByteView> pieces) {
  if (write_raw_) co_return co_await WriteRaw(pieces);
  // Writes do not overlap in normal use; one that does gets a buffer of its own.
  IoBuffer own;
  const bool shared = !writing_;
  IoBuffer& out = shared ? out_ : own;
  writing_ = true;
  // Clears writing_ on every return, but only when this call took the shared buffer.
  struct Release {
    bool& writing;
    bool held;
    ~Release() {
      if (held) writing = false;
    }
  } release{writing_, shared};

  std::size_t left = 0;
  for (const ByteView piece : pieces) left += piece.size();
  // Quiet connections give back what bulk writes made the buffer grow to.
  small_writes_ = left < tls::kMaxPlaintext ? std::min(small_writes_ + 1, kQuiet) : 0;
  if (small_writes_ >= kQuiet) out.Shrink(tls::kMaxPlaintext + tls::kRecordOverhead);
  std::size_t offset = 0;
  do {
    out.Clear();
    const std::size_t carried = std::min(left, kWriteBatch);
    // Records in this batch, rounded up: carried = kMaxPlaintext + 1 gives 2 records and reserves
    // room for two overheads.
    const std::size_t records = (carried + tls::kMaxPlaintext - 1) / tls::kMaxPlaintext;
    out.Reserve(carried + records * tls::kRecordOverhead);
    if (update_owed_) {
      const Bytes update = tls::HandshakeMessage(tls::kKeyUpdate, Bytes{0});
      const std::size_t sealed = update.size() + tls::kRecordOverhead;
      const std::array<ByteView, 1> content = {update};
      writer_->Seal(tls::kHandshake, content, out.Room(sealed).first(sealed));
      out.Commit(sealed);
      // The update goes out sealed under the old key, and every record after it uses the new one.
      writer_->Update();
      update_owed_ = false;
    }
    for (std::size_t done = 0; done < carried;) {
      const std::size_t size = std::min(tls::kMaxPlaintext, carried - done);
      SealPieces(pieces, offset, size, out);
      done += size;
    }
    left -= carried;
    // Empty only when there was neither data nor an owed update.
    if (out.empty()) break;
    if (auto err = co_await WriteRaw(out.data())) co_return err;
  } while (left > 0);
  co_return base::Error{};
}

// Seals the KeyUpdate under the current key, then rolls the write key. request_peer becomes the
// message byte that asks the peer to update too. Any update owed to the peer is paid by this one.
asio::awaitable<base::Error> TlsConn::SendKeyUpdate(bool request_peer) {
  Bytes out;
  writer_->Seal(tls::kHandshake,
                tls::HandshakeMessage(tls::kKeyUpdate, Bytes{static_cast<std::uint8_t>(request_peer)}),
                out);
  writer_->Update();
  update_owed_ = false;
  co_return co_await WriteRaw(out);
}

asio::awaitable<base::Error> TlsConn::CloseWrite() {
  if (!write_raw_ && writer_) {
    Bytes out;
    // The same two-byte close that TakeControl treats as the peer's close. It is skipped in raw
    // mode and before a writer exists.
    writer_->Seal(tls::kAlert, Bytes{1, 0}, out);
    if (auto err = co_await WriteRaw(out)) co_return err;
  }
  std::error_code ec;
  // Only the sending half is shut down, so data from the peer can still be read.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return IoError("shutdown", ec);
  co_return base::Error{};
}

void TlsConn::Close() {
  std::error_code ec;
  // Close errors are ignored.
  socket_.close(ec);
}

}  // namespace brae::core::vless
