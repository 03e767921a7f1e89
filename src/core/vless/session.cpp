#include "core/vless/session.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "base/format.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace brae::core::vless {
namespace {
constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kMaxDatagram = 65535;
}  // namespace

VlessStream::VlessStream(std::shared_ptr<TlsConn> conn, Side side, const Uuid& user,
                         bool vision, Bytes request)
    : conn_(std::move(conn)),
      side_(side),
      header_(std::move(request)),
      header_done_(conn_->socket().get_executor()) {
  if (side_ == Side::kServer) header_ = {0, 0};
  response_read_ = side_ == Side::kServer;
  if (vision) {
    traffic_ = std::make_unique<VisionTraffic>();
    writer_ = std::make_unique<VisionWriter>(user, *traffic_);
    reader_ = std::make_unique<VisionReader>(user, *traffic_);
  }
}

asio::awaitable<base::Error> VlessStream::SendHeader() {
  if (header_.empty() || header_sending_) co_return base::Error{};
  header_sending_ = true;
  const Bytes header = std::move(header_);
  header_.clear();
  header_in_flight_ = true;
  auto err = co_await conn_->WriteAll(header);
  header_in_flight_ = false;
  header_done_.cancel();
  co_return err;
}

asio::awaitable<base::Result<std::size_t>> VlessStream::ReadConn(
    std::span<std::uint8_t> buffer) {
  // While Vision pads, the peer may leave the TLS layer after any record.
  if (reader_ && reader_->padding()) co_return co_await conn_->ReadOneRecord(buffer);
  co_return co_await conn_->ReadSome(buffer);
}

asio::awaitable<base::Error> VlessStream::ReadResponse() {
  response_read_ = true;
  std::array<std::uint8_t, 2> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    auto n = co_await ReadConn(std::span(head).subspan(have));
    if (!n) co_return n.error();
    have += *n;
  }
  if (head[0] != 0) co_return base::Errorf("vless: unexpected response version %d", head[0]);
  Bytes addons(head[1]);
  have = 0;
  while (have < addons.size()) {
    auto n = co_await ReadConn(std::span(addons).subspan(have));
    if (!n) co_return n.error();
    have += *n;
  }
  co_return base::Error{};
}

asio::awaitable<base::Result<std::size_t>> VlessStream::ReadSome(std::span<std::uint8_t> buffer) {
  if (side_ == Side::kClient && !header_.empty() && !header_sending_) {
    // The server may speak first; it needs the request before it can.
    if (auto err = co_await SendHeader()) co_return err;
  }
  if (!response_read_) {
    if (auto err = co_await ReadResponse()) co_return err;
  }
  for (;;) {
    if (pending_start_ < pending_.size()) {
      const std::size_t n = std::min(buffer.size(), pending_.size() - pending_start_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_), n,
                  buffer.begin());
      pending_start_ += n;
      co_return n;
    }
    if (!reader_ || !reader_->padding()) co_return co_await conn_->ReadSome(buffer);
    chunk_.resize(kReadBuffer);
    auto n = co_await conn_->ReadOneRecord(chunk_);
    if (!n) co_return n.error();
    pending_.clear();
    pending_start_ = 0;
    if (reader_->Unwrap(std::span(chunk_).first(*n), pending_)) conn_->SwitchReadRaw();
    if (!reader_->padding()) chunk_ = Bytes();
  }
}

asio::awaitable<base::Error> VlessStream::WriteAll(std::span<const std::uint8_t> data) {
  const std::array<ByteView, 1> pieces = {data};
  co_return co_await WritePieces(pieces);
}

asio::awaitable<base::Error> VlessStream::WritePieces(std::span<const ByteView> pieces) {
  while (header_in_flight_) {
    header_done_.expires_at(asio::steady_timer::time_point::max());
    co_await header_done_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // The request or response header goes in the same records as the first data.
  Bytes header;
  if (!header_.empty() && !header_sending_) {
    header_sending_ = true;
    header = std::move(header_);
    header_.clear();
  }
  if (writer_ && writer_->padding()) {
    // Vision looks at each write whole; only the first few writes are padded.
    Bytes data;
    for (const ByteView piece : pieces) data.insert(data.end(), piece.begin(), piece.end());
    const VisionWriter::Out wrapped = writer_->Wrap(data);
    const std::array<ByteView, 2> framed = {header, wrapped.frames};
    if (auto err = co_await conn_->WriteAll(std::span<const ByteView>(framed))) co_return err;
    if (wrapped.switch_to_raw) conn_->SwitchWriteRaw();
    co_return base::Error{};
  }
  if (header.empty()) co_return co_await conn_->WriteAll(pieces);
  std::vector<ByteView> with_header = {header};
  with_header.insert(with_header.end(), pieces.begin(), pieces.end());
  co_return co_await conn_->WriteAll(std::span<const ByteView>(with_header));
}

asio::awaitable<base::Error> VlessStream::CloseWrite() {
  if (auto err = co_await SendHeader()) co_return err;
  co_return co_await conn_->CloseWrite();
}

void VlessStream::Close() { conn_->Close(); }

asio::awaitable<base::Error> VlessStream::ReadExact(std::span<std::uint8_t> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    auto n = co_await ReadSome(buffer.subspan(have));
    if (!n) {
      if (have > 0 && n.error().SameAs(ErrEOF)) co_return base::Error("vless: unexpected EOF");
      co_return n.error();
    }
    have += *n;
  }
  co_return base::Error{};
}

VlessPacketConn::VlessPacketConn(std::unique_ptr<VlessStream> stream, Address destination)
    : stream_(std::move(stream)), destination_(std::move(destination)) {}

asio::awaitable<base::Result<PacketConn::Packet>> VlessPacketConn::ReadFrom(
    std::span<std::uint8_t> buffer) {
  std::array<std::uint8_t, 2> head{};
  if (auto err = co_await stream_->ReadExact(head)) co_return err;
  const std::size_t size = (std::size_t{head[0]} << 8) | head[1];
  const std::size_t n = std::min(size, buffer.size());
  // What does not fit is read and dropped: the datagram is truncated, the stream stays framed.
  Bytes dropped(size - n);
  auto err = co_await stream_->ReadExact(buffer.first(n));
  if (!err) err = co_await stream_->ReadExact(dropped);
  if (err) co_return err.SameAs(ErrEOF) ? base::Error("vless: unexpected EOF") : err;
  co_return Packet{n, destination_};
}

asio::awaitable<base::Error> VlessPacketConn::WriteTo(std::span<const std::uint8_t> payload,
                                                      const Address& to) {
  if (!(to == destination_)) {
    co_return base::Errorf("vless: this UDP session carries datagrams for %s only, not %s",
                           destination_.String(), to.String());
  }
  if (payload.size() > kMaxDatagram) co_return base::Error("vless: datagram too large");
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(payload.size() >> 8),
                                              static_cast<std::uint8_t>(payload.size())};
  const std::array<ByteView, 2> framed = {length, payload};
  co_return co_await stream_->WritePieces(framed);
}

void VlessPacketConn::Close() { stream_->Close(); }

}  // namespace brae::core::vless
