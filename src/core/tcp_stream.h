#pragma once
// A Stream over a TCP socket, shared with whoever must be able to cut it (an inbound's Close).

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "core/adapter.h"

namespace brae::core {

class TcpStream : public Stream {
 public:
  // `peer` names the other end in error texts ("127.0.0.1:8080").
  TcpStream(std::shared_ptr<asio::ip::tcp::socket> socket, std::string peer);
  ~TcpStream() override;

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override;
  asio::awaitable<base::Error> WriteAll(std::span<const std::uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override;
  void Close() override;
  asio::ip::tcp::socket* RawSocket() override { return socket_.get(); }

 protected:
  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  const std::shared_ptr<asio::ip::tcp::socket> socket_;
  const std::string peer_;
};

}  // namespace brae::core
