#pragma once
// Small asio helpers of the package's data path: the no-throw completion token, deadlines raced
// against an operation, exact reads and writes, and network error texts. Pulls in asio; include
// it only from the package's own sources and from data-path code that already runs on asio.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "entry/udp_frame.h"

namespace brae::entry {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Completion token for coroutines that take errors as values: `auto [ec, n] = co_await ...`.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The text of an I/O error as callers elsewhere look for it ("connection refused",
// "i/o timeout", "address already in use", "EOF"), the same on every platform.
std::string errorText(const std::error_code& ec);
// "<op> <network> <address>: <text>", e.g. "dial tcp 127.0.0.1:1080: connection refused".
base::Error netError(std::string_view op, std::string_view network, std::string_view address,
                     const std::error_code& ec);
// The deadline error of reads, writes and dials: its text is "i/o timeout".
extern const base::Error ErrTimeout;

// Finishes at `at`; meant to be raced against an operation with `||`.
asio::awaitable<void> expireAt(Clock::time_point at);

// Runs `op` until it finishes or `deadline` passes; nullopt when the deadline won (the
// operation is cancelled and has finished by then).
template <typename T>
asio::awaitable<std::optional<T>> untilDeadline(asio::awaitable<T> op,
                                                std::optional<Clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) co_return co_await std::move(op);
  auto raced = co_await (std::move(op) || expireAt(*deadline));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Reads exactly `buffer.size()` bytes: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends in the middle.
asio::awaitable<base::Error> readExact(tcp::socket& socket, std::span<std::uint8_t> buffer);
// Writes all of `data`.
asio::awaitable<base::Error> writeAll(tcp::socket& socket, std::span<const std::uint8_t> data);

// Conversions between asio endpoints and the package's addresses.
udp::endpoint toEndpoint(const UdpAddr& address);
UdpAddr fromEndpoint(const udp::endpoint& endpoint);
asio::ip::address toAddress(const base::IP& ip);
base::IP fromAddress(const asio::ip::address& address);

// The loopback endpoint 127.0.0.1:port.
tcp::endpoint loopback(int port);

// Windows reports an ICMP "port unreachable" for an earlier send as a failure of the next
// receive on that UDP socket, even an unconnected one; that must not end a relay there.
void ignoreUdpConnReset(udp::socket& socket);

}  // namespace brae::entry
