// Everything a Reality server or a man in the middle sends our client after its ClientHello,
// over a real loopback connection: records of any type and length, fragments, alerts,
// change-cipher-spec, garbage, and handshake messages sealed with the right keys, so the
// parsing behind the record protection is reached too; after a handshake, the VLESS response
// and Vision padding in application data, KeyUpdate and close_notify.
//
// The input is a program for the peer: each step picks an operation by its first byte. The
// peer holds the server's long-term key, so it can open the client's session id and hand out
// the genuine Reality certificate; nothing else can pass the client's checks.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/vless/reality.h"
#include "core/vless/session.h"
#include "core/vless/tls_conn.h"

namespace {

using namespace brae::core::vless;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr Uuid kUser{0x9d, 0x3c, 0x0f, 0x51, 0x7a, 0x22, 0x4e, 0x10,
                     0x8b, 0x61, 0x05, 0x77, 0xc4, 0x2e, 0x90, 0x1d};
constexpr reality::ShortId kShortId{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint16_t, 3> kSuites{0x1301, 0x1302, 0x1303};
constexpr std::array<std::uint8_t, 7> kMessageTypes{
    tls::kEncryptedExtensions, tls::kCertificate, tls::kCertificateVerify, tls::kFinished,
    tls::kNewSessionTicket,    tls::kKeyUpdate,   tls::kServerHello};

struct Keys {
  X25519Pair server = X25519Generate();
  reality::TemporaryCertificate certificate;
};

void PlainRecord(std::uint8_t type, ByteView content, Bytes& out) {
  tls::Writer w;
  w.U8(type);
  w.U16(0x0303);
  const auto length = w.Open(2);
  w.Raw(content);
  w.Close(length);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
}

// The server side as the input drives it. It follows the key schedule where the input does
// what a server would, so later steps are sealed with keys the client holds too.
class Peer {
 public:
  Peer(FuzzedDataProvider& input, const Keys& keys) : input_(input), keys_(keys) {}

  asio::awaitable<void> Run(tcp::socket socket) {
    ReadHello hello;
    if (co_await ReadClientHello(socket, hello)) co_return;
    auto info = tls::ParseClientHello(hello.message);
    if (!info) std::abort();  // our own client's hello
    auto opened = reality::Open(hello.message, *info, keys_.server.private_key);
    if (!opened) std::abort();
    hello_ = std::move(hello.message);
    info_ = std::move(*info);
    auth_key_ = opened->auth_key;

    Bytes out;
    while (input_.remaining_bytes() > 0) Step(out);
    co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Whatever the client still says, until it closes.
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
    }
  }

  // Whether the client could have accepted what was sent: at some point the genuine
  // certificate, its signature and then a correct Finished.
  bool authentic() const { return proven_; }

 private:
  void Step(Bytes& out) {
    switch (input_.ConsumeIntegralInRange<int>(0, 8)) {
      case 0:  // anything at all: partial records, garbage, raw bytes after Vision's switch
        Append(out, input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 2048)));
        break;
      case 1: {  // a plaintext record of any type
        const auto type = input_.ConsumeIntegral<std::uint8_t>();
        PlainRecord(type, input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 17000)), out);
        break;
      }
      case 2:
        ServerHello(out);
        break;
      case 3: {  // a sealed record of any type
        if (!writer_) break;
        const auto type = input_.ConsumeIntegral<std::uint8_t>();
        const auto content = input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 17000));
        if (type == tls::kHandshake && !finished_) Append(transcript_, content);
        writer_->Seal(type, content, out);
        break;
      }
      case 4: {  // a sealed handshake message with any body
        const auto type = input_.PickValueInArray(kMessageTypes);
        Seal(tls::HandshakeMessage(type, input_.ConsumeBytes<std::uint8_t>(
                                             input_.ConsumeIntegralInRange<std::size_t>(0, 1024))),
             out);
        break;
      }
      case 5:
        Seal(tls::HandshakeMessage(tls::kEncryptedExtensions, Bytes{0, 0}), out);
        break;
      case 6:
        Certificate(out);
        break;
      case 7:
        Finished(out);
        break;
      default:  // KeyUpdate, with the keys moving on as the client's must
        if (!writer_ || !finished_) break;
        Seal(tls::HandshakeMessage(tls::kKeyUpdate, Bytes{static_cast<std::uint8_t>(input_.ConsumeBool())}), out);
        writer_->Update();
        break;
    }
  }

  void ServerHello(Bytes& out) {
    const std::uint16_t suite_id = input_.ConsumeBool() ? input_.PickValueInArray(kSuites)
                                                        : input_.ConsumeIntegral<std::uint16_t>();
    const Bytes session_id = input_.ConsumeBool() ? info_.session_id : Bytes(32, 0);
    const X25519Pair key = X25519Generate();
    const Bytes message = tls::BuildServerHello(RandomBytes(32), session_id, suite_id, key.public_key);
    // Split over records of the given size, as some servers do.
    const auto fragment = input_.ConsumeIntegralInRange<std::size_t>(1, message.size());
    for (std::size_t at = 0; at < message.size(); at += fragment) {
      PlainRecord(tls::kHandshake, ByteView(message).subspan(at, std::min(fragment, message.size() - at)), out);
    }
    suite_ = tls::SuiteById(suite_id);
    auto shared = X25519Shared(key.private_key, info_.x25519_share);
    if (!suite_ || !shared) return;
    transcript_ = hello_;
    Append(transcript_, message);
    schedule_ = tls::Schedule::Start(suite_->hash, *shared, transcript_);
    writer_ = std::make_unique<tls::RecordProtector>(*suite_, schedule_->server_handshake);
    authentic_chain_ = false;
    finished_ = false;
  }

  // The Reality certificate for this client (or the ordinary self-signed one) and its
  // CertificateVerify.
  void Certificate(Bytes& out) {
    if (!writer_ || finished_) return;
    const bool genuine = input_.ConsumeBool();
    tls::Writer w;
    w.U8(0);
    const auto list = w.Open(3);
    const auto entry = w.Open(3);
    w.Raw(genuine ? keys_.certificate.For(auth_key_) : keys_.certificate.self_signed());
    w.Close(entry);
    w.U16(0);
    w.Close(list);
    Seal(tls::HandshakeMessage(tls::kCertificate, w.bytes()), out);
    const Bytes content = tls::ServerVerifyContent(Digest(suite_->hash, transcript_));
    tls::Writer verify;
    verify.U16(tls::kEd25519Scheme);
    const auto signature = verify.Open(2);
    verify.Raw(Ed25519Sign(keys_.certificate.private_key(), content));
    verify.Close(signature);
    Seal(tls::HandshakeMessage(tls::kCertificateVerify, verify.bytes()), out);
    authentic_chain_ = genuine;
  }

  void Finished(Bytes& out) {
    if (!writer_ || finished_) return;
    Seal(tls::HandshakeMessage(tls::kFinished, schedule_->FinishedMac(schedule_->server_handshake, transcript_)), out);
    schedule_->Finish(transcript_);
    writer_ = std::make_unique<tls::RecordProtector>(*suite_, schedule_->server_application);
    finished_ = true;
    proven_ = proven_ || authentic_chain_;
  }

  void Seal(const Bytes& message, Bytes& out) {
    if (!writer_) return;
    if (!finished_) Append(transcript_, message);
    writer_->Seal(tls::kHandshake, message, out);
  }

  static void Append(Bytes& to, ByteView data) { to.insert(to.end(), data.begin(), data.end()); }

  FuzzedDataProvider& input_;
  const Keys& keys_;
  Bytes hello_;
  tls::ClientHelloInfo info_;
  Bytes auth_key_;
  std::optional<tls::CipherSuite> suite_;
  std::optional<tls::Schedule> schedule_;
  std::unique_ptr<tls::RecordProtector> writer_;
  Bytes transcript_;
  bool authentic_chain_ = false;
  bool finished_ = false;
  bool proven_ = false;
};

// Our client as the outbound runs it: the Reality seal and check, then a VLESS stream read to
// its end.
asio::awaitable<void> Client(tcp::socket socket, const Keys& keys, bool vision, const Peer& peer) {
  auto conn = std::make_shared<TlsConn>(std::move(socket));
  auto auth_key = std::make_shared<Bytes>();
  TlsClientConfig config;
  config.server_name = "www.example.com";
  config.session_id = [&keys, auth_key](ByteView hello, ByteView private_key) -> brae::base::Result<Bytes> {
    auto sealed = reality::Seal(hello, private_key, keys.server.public_key, kShortId, 1700000000);
    if (!sealed) return sealed.error();
    *auth_key = sealed->auth_key;
    return sealed->session_id;
  };
  config.verify_chain = [auth_key](const std::vector<Bytes>& chain) {
    return reality::VerifyChain(chain, *auth_key);
  };
  if (auto err = co_await conn->ClientHandshake(config)) co_return;
  if (!peer.authentic()) std::abort();  // a server nobody authenticated was accepted
  VlessStream stream(conn, Side::kClient, kUser, vision,
                     EncodeRequest(kUser, vision ? kFlowVision : "", kCommandTcp, brae::core::Address{"example.com", 443}));
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto n = co_await stream.ReadSome(buffer);
    if (!n) break;
    if (*n == 0 || *n > buffer.size()) std::abort();
  }
  stream.Close();
}

// Both ends asynchronously: asio retries what the fuzzer's own signals interrupt.
asio::awaitable<void> Serve(tcp::acceptor& acceptor, Peer& peer) {
  auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
  if (ec) co_return;
  co_await peer.Run(std::move(socket));
}

asio::awaitable<void> Connect(tcp::acceptor& acceptor, const Keys& keys, bool vision, const Peer& peer) {
  tcp::socket ours(co_await asio::this_coro::executor);
  auto [ec] = co_await ours.async_connect(acceptor.local_endpoint(), kNoThrow);
  if (ec) {
    acceptor.cancel();  // out of local ports for a moment, say; not the client's fault
    co_return;
  }
  co_await Client(std::move(ours), keys, vision, peer);
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  static Loopback loopback;
  FuzzedDataProvider input(data, size);
  const bool vision = input.ConsumeBool();
  Peer peer(input, keys);
  asio::co_spawn(loopback.io, Serve(loopback.acceptor, peer), asio::detached);
  asio::co_spawn(loopback.io, Connect(loopback.acceptor, keys, vision, peer), asio::detached);
  loopback.io.restart();
  loopback.io.run();
  return 0;
}
