#include "entry/io.h"

#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cctype>

#include "base/format.h"

#ifdef _WIN32
#include <winsock2.h>
#include <mswsock.h>
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#endif

namespace brae::entry {

const base::Error ErrTimeout("i/o timeout");

std::string errorText(const std::error_code& ec) {
  // The system's own messages differ between platforms; callers look for these texts.
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::address_in_use) return "address already in use";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::connection_aborted) return "connection aborted";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  if (ec == asio::error::network_unreachable) return "network is unreachable";
  if (ec == asio::error::host_unreachable) return "no route to host";
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  // Some systems have no text for a code; the number at least can be looked up.
  if (text.empty() || text.starts_with("asio.")) {
    return "system error " + std::to_string(ec.value());
  }
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error netError(std::string_view op, std::string_view network, std::string_view address,
                     const std::error_code& ec) {
  const std::string where = address.empty() ? std::string(network)
                                            : std::string(network) + " " + std::string(address);
  const std::string text = std::string(op) + " " + where + ": " + errorText(ec);
  if (ec == asio::error::timed_out) return base::Error::Wrap(text, ErrTimeout);
  return base::Error(text);
}

asio::awaitable<void> expireAt(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(kNoThrow);
}

asio::awaitable<base::Error> readExact(tcp::socket& socket, std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer.data(), buffer.size()),
                                           kNoThrow);
  if (!ec) co_return base::Error{};
  if (ec == asio::error::eof) co_return base::Error(n == 0 ? "EOF" : "unexpected EOF");
  co_return netError("read", "tcp", "", ec);
}

asio::awaitable<base::Error> writeAll(tcp::socket& socket, std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                            kNoThrow);
  if (ec) co_return netError("write", "tcp", "", ec);
  co_return base::Error{};
}

asio::ip::address toAddress(const base::IP& ip) {
  const auto& bytes = ip.Bytes();
  if (ip.IsV4()) return asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  asio::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

base::IP fromAddress(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return base::IP::V4(b[0], b[1], b[2], b[3]);
  }
  const auto b = address.to_v6().to_bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return base::IP::V6(bytes);
}

udp::endpoint toEndpoint(const UdpAddr& address) {
  return {address.ip ? toAddress(*address.ip) : asio::ip::address(), address.port};
}

UdpAddr fromEndpoint(const udp::endpoint& endpoint) {
  return {fromAddress(endpoint.address()), endpoint.port()};
}

tcp::endpoint loopback(int port) {
  return {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)};
}

void ignoreUdpConnReset([[maybe_unused]] udp::socket& socket) {
#ifdef _WIN32
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0,
           &returned, nullptr, nullptr);
#endif
}

}  // namespace brae::entry
