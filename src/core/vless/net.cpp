#include "core/vless/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <net/if.h>
#include <sys/socket.h>
#endif

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "base/format.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace brae::core::vless {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

base::Error BindToInterface(tcp::socket& socket, const std::string& name, bool v6) {
  if (name.empty()) return {};
#if defined(_WIN32)
  const NET_IFINDEX index = if_nametoindex(name.c_str());
  if (index == 0) return base::Errorf("bind_interface %q: no such interface", name);
  int rc = 0;
  if (v6) {
    const DWORD value = index;
    rc = setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_IF,
                    reinterpret_cast<const char*>(&value), sizeof(value));
  } else {
    const DWORD value = htonl(index);
    rc = setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF,
                    reinterpret_cast<const char*>(&value), sizeof(value));
  }
  if (rc != 0) return base::Errorf("bind_interface %q: cannot bind", name);
#elif defined(SO_BINDTODEVICE)
  (void)v6;
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                 static_cast<socklen_t>(name.size())) != 0) {
    return base::Errorf("bind_interface %q: cannot bind", name);
  }
#else
  (void)socket;
  (void)v6;
  return base::Errorf("bind_interface %q: not supported on this system", name);
#endif
  return {};
}

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buffer(32 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
      if (wec) break;
    }
    if (ec) break;
  }
  std::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<base::Result<tcp::socket>> DialTcp(const Address& to,
                                                   const std::string& bind_interface) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] =
      co_await resolver.async_resolve(to.host, std::to_string(to.port), kNoThrow);
  if (rec) co_return base::Errorf("dial tcp %s: %s", to.String(), rec.message());
  std::error_code last;
  for (const auto& entry : results) {
    tcp::socket socket(executor);
    const tcp::endpoint endpoint = entry.endpoint();
    socket.open(endpoint.protocol(), last);
    if (last) continue;
    if (auto err = BindToInterface(socket, bind_interface, endpoint.address().is_v6())) {
      co_return err;
    }
    auto [cec] = co_await socket.async_connect(endpoint, kNoThrow);
    if (!cec) {
      socket.set_option(tcp::no_delay(true), last);
      co_return std::move(socket);
    }
    last = cec;
  }
  co_return base::Errorf("dial tcp %s: %s", to.String(),
                         last ? last.message() : std::string("no address"));
}

asio::awaitable<void> Splice(tcp::socket& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Pump(a, b) && Pump(b, a));
}

}  // namespace brae::core::vless
