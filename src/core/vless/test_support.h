#pragma once
// Pieces shared by the package's tests: a private io_context run, a free loopback port, and a
// stand-in for the real site behind a server (TLS 1.3 with an ordinary certificate).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/vless/reality.h"
#include "core/vless/tls_conn.h"

namespace brae::core::vless {

using tcp = asio::ip::tcp;
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

inline std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Runs `body` on a fresh io_context until it finishes; fails the test after a generous bound.
inline void RunIo(const std::function<asio::awaitable<void>(asio::io_context&)>& body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io);
        done = true;
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(done) << "test body did not finish";
}

// Stands in for the real site behind the server: a TLS 1.3 server with an ordinary
// self-signed certificate, counting who reaches it.
class FakeSite {
 public:
  explicit FakeSite(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    asio::co_spawn(io, Accept(state_), asio::detached);
  }
  ~FakeSite() {
    std::error_code ignored;
    state_->acceptor.close(ignored);
  }
  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  int connections() const { return state_->connections; }

 private:
  struct State {
    explicit State(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    reality::TemporaryCertificate cert;
    int connections = 0;
  };
  // Owns its state: the coroutine may outlive the FakeSite until the io_context is gone.
  static asio::awaitable<void> Accept(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      ++state->connections;
      auto hello = std::make_unique<ReadHello>();
      if (co_await ReadClientHello(socket, *hello)) continue;
      auto info = tls::ParseClientHello(hello->message);
      if (!info) continue;
      TlsConn conn(std::move(socket));
      TlsServerConfig config;
      config.certificate = state->cert.self_signed();
      config.ed25519_private = state->cert.private_key();
      co_await conn.ServerHandshake(config, *info, hello->message);
    }
  }
  std::shared_ptr<State> state_;
};


}  // namespace brae::core::vless
