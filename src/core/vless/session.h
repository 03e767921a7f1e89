#pragma once
// VLESS streams and datagram sessions over a TLS connection, for the client and the server
// side. Internal to the package; pulls in asio.

#include <asio/steady_timer.hpp>
#include <memory>

#include "core/adapter.h"
#include "core/vless/protocol.h"
#include "core/vless/tls_conn.h"

namespace brae::core::vless {

enum class Side { kClient, kServer };

// One VLESS flow. The client's request header goes out with its first write (or before its
// first read, for protocols where the server speaks first); the server's response header
// likewise. With Vision, the first writes are padded and each direction may leave the TLS
// layer for raw copying.
class VlessStream final : public Stream {
 public:
  VlessStream(std::shared_ptr<TlsConn> conn, Side side, const Uuid& user, bool vision,
              Bytes request);
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override;
  asio::awaitable<base::Error> WriteAll(std::span<const std::uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override;
  void Close() override;

  // The pieces one after another, as one write.
  asio::awaitable<base::Error> WritePieces(std::span<const ByteView> pieces);
  // Exactly `buffer.size()` bytes.
  asio::awaitable<base::Error> ReadExact(std::span<std::uint8_t> buffer);

 private:
  asio::awaitable<base::Error> SendHeader();
  asio::awaitable<base::Error> ReadResponse();
  asio::awaitable<base::Result<std::size_t>> ReadConn(std::span<std::uint8_t> buffer);

  std::shared_ptr<TlsConn> conn_;
  Side side_;
  Bytes header_;  // not yet sent
  bool header_sending_ = false;
  bool header_in_flight_ = false;
  asio::steady_timer header_done_;
  bool response_read_ = false;
  std::unique_ptr<VisionTraffic> traffic_;
  std::unique_ptr<VisionWriter> writer_;
  std::unique_ptr<VisionReader> reader_;
  Bytes chunk_;  // what Vision unwraps from, while it pads
  Bytes pending_;
  std::size_t pending_start_ = 0;
};

// Datagrams to one destination over a VLESS UDP flow (2-byte length, then the payload).
class VlessPacketConn final : public PacketConn {
 public:
  VlessPacketConn(std::unique_ptr<VlessStream> stream, Address destination);
  asio::awaitable<base::Result<Packet>> ReadFrom(std::span<std::uint8_t> buffer) override;
  asio::awaitable<base::Error> WriteTo(std::span<const std::uint8_t> payload,
                                       const Address& to) override;
  void Close() override;

 private:
  std::unique_ptr<VlessStream> stream_;
  Address destination_;
};

}  // namespace brae::core::vless
