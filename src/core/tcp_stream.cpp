#include "core/tcp_stream.h"

#include <asio/error.hpp>
#include <asio/write.hpp>

#include "entry/io.h"

namespace brae::core {

using entry::kNoThrow;

TcpStream::TcpStream(std::shared_ptr<asio::ip::tcp::socket> socket, std::string peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {}

TcpStream::~TcpStream() { Close(); }

asio::awaitable<base::Result<std::size_t>> TcpStream::ReadSome(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   kNoThrow);
  if (ec == asio::error::eof) co_return ErrEOF;
  if (ec) co_return entry::netError("read", "tcp", peer_, ec);
  co_return n;
}

asio::awaitable<base::Error> TcpStream::WriteAll(std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(data.data(), data.size()),
                                            kNoThrow);
  if (ec) co_return entry::netError("write", "tcp", peer_, ec);
  co_return base::Error{};
}

asio::awaitable<base::Error> TcpStream::CloseWrite() {
  std::error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return entry::netError("shutdown", "tcp", peer_, ec);
  co_return base::Error{};
}

void TcpStream::Close() {
  std::error_code ignored;
  socket_->close(ignored);
}

}  // namespace brae::core
