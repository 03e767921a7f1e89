// What a local application sends to the entry as a SOCKS5 greeting and request, and what a
// SOCKS5 server answers the entry's own client side, through a real loopback connection.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "entry/socks.h"

namespace {

using asio::ip::tcp;

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  // A connected pair; `peer` has sent `bytes` and then its end of sending. None when the
  // machine is out of local ports for a moment, which is not the parser's fault.
  std::optional<std::pair<tcp::socket, tcp::socket>> Pair(std::span<const std::uint8_t> bytes) {
    tcp::socket peer(io);
    asio::error_code error;
    peer.connect(acceptor.local_endpoint(), error);
    if (error) return std::nullopt;
    tcp::socket ours = acceptor.accept();
    // Both ends close with a reset: hundreds of thousands of runs would otherwise leave as
    // many connections in TIME_WAIT and use up the ephemeral ports.
    for (tcp::socket* end : {&peer, &ours}) end->set_option(asio::socket_base::linger(true, 0));
    asio::write(peer, asio::buffer(bytes.data(), bytes.size()));
    peer.shutdown(tcp::socket::shutdown_send);
    return std::pair{std::move(ours), std::move(peer)};
  }

  template <typename T>
  T Run(asio::awaitable<T> op) {
    // A future needs a default-constructible value, which a Result is not.
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto result = asio::co_spawn(io, boxed(std::move(op)), asio::use_future);
    io.restart();
    io.run();
    return std::move(*result.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loopback loopback;
  if (size == 0) return 0;
  // The first byte picks the side; small inputs fit the kernel's buffers, so writing first
  // cannot block.
  const std::span<const std::uint8_t> bytes(data + 1, std::min<std::size_t>(size - 1, 4096));
  auto pair = loopback.Pair(bytes);
  if (!pair) return 0;
  auto& ours = pair->first;
  if (data[0] % 2 == 0) {
    const auto request = loopback.Run(brae::entry::readRequest(ours));
    if (request.ok() && request->host.size() > 255) std::abort();
  } else {
    (void)loopback.Run(brae::entry::readBind(ours));
  }
  return 0;
}
