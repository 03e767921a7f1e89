// The stack's socket layer on loopback, on every system: what the stack relies on when it
// stops (a shutdown ends a receive or an accept blocked on another thread) and when it hands
// an accepted connection to a flow (the peer's address, both directions, half-close).

#include "tunfwd/stack_socket.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace brae::tunfwd {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // generous: wine is slow to start threads

struct Connected {
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  sock::Listener listener{};
  sock::Accepted accepted{};
};

void connect(Connected& c) {
  auto listener = sock::Listen(Ipv4(127, 0, 0, 1), 4);
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  c.listener = *listener;
  c.client.connect({asio::ip::make_address_v4("127.0.0.1"), listener->port});
  auto accepted = sock::Accept(c.listener.handle);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  c.accepted = *accepted;
}

TEST(StackSocket, PeerBothDirectionsAndHalfClose) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(connect(c));
  EXPECT_EQ(c.accepted.peer.ip, Ipv4(127, 0, 0, 1));
  EXPECT_EQ(c.accepted.peer.port, c.client.local_endpoint().port());
  sock::NoDelay(c.accepted.handle);

  asio::write(c.client, asio::buffer(std::string("ping")));
  std::vector<std::uint8_t> buffer(16);
  std::size_t got = 0;
  while (got < 4) {
    auto n = sock::Receive(c.accepted.handle, std::span(buffer).subspan(got));
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "ping");

  const std::string reply = "pong";
  ASSERT_FALSE(sock::SendAll(c.accepted.handle, {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
  ASSERT_FALSE(sock::ShutdownWrite(c.accepted.handle));
  std::string answer;
  asio::error_code ec;
  asio::read(c.client, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer, "pong");

  // The other direction is still open after our half-close.
  asio::write(c.client, asio::buffer(std::string("more")));
  auto n = sock::Receive(c.accepted.handle, buffer);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_GT(*n, 0u);
  c.client.close();
  sock::Close(c.accepted.handle);
  sock::Close(c.listener.handle);
}

TEST(StackSocket, ShutdownEndsAReceiveOnAnotherThread) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(connect(c));
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buffer(16);
    return sock::Receive(c.accepted.handle, buffer);
  });
  sock::ShutdownBoth(c.accepted.handle);
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready) << "the receive was not woken";
  const auto result = reading.get();
  EXPECT_TRUE(!result.ok() || *result == 0);
  sock::Close(c.accepted.handle);
  sock::Close(c.listener.handle);
}

// As the stack stops its acceptor: shut the listener down until the accept has returned.
TEST(StackSocket, ShutdownEndsAnAcceptOnAnotherThread) {
  auto listener = sock::Listen(Ipv4(127, 0, 0, 1), 4);
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  auto accepting = std::async(std::launch::async, [&] { return sock::Accept(listener->handle); });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (accepting.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    sock::ShutdownBoth(listener->handle);
  }
  ASSERT_EQ(accepting.wait_for(0s), std::future_status::ready) << "the accept was not ended";
  EXPECT_FALSE(accepting.get().ok());
  sock::Close(listener->handle);
}

}  // namespace
}  // namespace brae::tunfwd
