#pragma once
// TCP connections of the package: name resolution, the optional outgoing interface, copying.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"
#include "core/adapter.h"

namespace brae::core::vless {

// Connects to `to`, trying each resolved address; `bind_interface` (may be empty) pins the
// socket to that interface.
asio::awaitable<base::Result<asio::ip::tcp::socket>> DialTcp(const Address& to,
                                                             const std::string& bind_interface);

// Copies both ways until each side has ended; half-closes are passed on.
asio::awaitable<void> Splice(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b);

}  // namespace brae::core::vless
