#include "entry/splice.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace brae::entry {
namespace {

using namespace std::chrono_literals;

// source -> [from ... to] -> sink: `from` and `to` are the relay's two sockets.
struct Flow {
  Flow() {
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    tcp::acceptor acceptor(io, loopback);
    source.connect(acceptor.local_endpoint());
    acceptor.accept(from);
    to.connect(acceptor.local_endpoint());
    acceptor.accept(sink);
  }

  std::future<std::optional<std::error_code>> start() {
    auto done = asio::co_spawn(io, spliceStream(from, to, written), asio::use_future);
    runner = std::thread([this] { io.run(); });
    return done;
  }

  ~Flow() {
    if (runner.joinable()) runner.join();
  }

  asio::io_context io;
  tcp::socket source{io}, from{io}, to{io}, sink{io};
  std::atomic<std::int64_t> written{0};
  std::thread runner;
};

#ifdef __linux__

constexpr std::size_t kTotal = 8 * 1024 * 1024;

std::uint8_t byteAt(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF); }

// Writes the numbered pattern, then ends its side; stops at the first failure.
std::thread writePattern(tcp::socket& socket, std::size_t total) {
  return std::thread([&socket, total] {
    std::vector<std::uint8_t> chunk(48 * 1024);
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(chunk.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = byteAt(sent + i);
      std::error_code ec;
      asio::write(socket, asio::buffer(chunk.data(), n), ec);
      if (ec) return;
      sent += n;
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  });
}

TEST(SpliceStreamTest, MovesAFlowByteExactAndEndsWithIt) {
  Flow flow;
  auto done = flow.start();
  std::thread writer = writePattern(flow.source, kTotal);
  // The relay leaves passing the end on to its caller; the reader stops at the total.
  std::vector<std::uint8_t> buffer(100 * 1024);
  std::size_t received = 0;
  bool intact = true;
  while (received < kTotal) {
    std::error_code ec;
    const std::size_t n = flow.sink.read_some(asio::buffer(buffer), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < n; ++i) intact = intact && buffer[i] == byteAt(received + i);
    received += n;
  }
  writer.join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_EQ(flow.written.load(), static_cast<std::int64_t>(kTotal));
}

TEST(SpliceStreamTest, AReceiverThatResetsEndsTheRelayWithAnError) {
  Flow flow;
  auto done = flow.start();
  std::thread writer = writePattern(flow.source, 1024 * kTotal);  // more than ever fits
  std::vector<std::uint8_t> some(64 * 1024);
  asio::read(flow.sink, asio::buffer(some));
  flow.sink.set_option(asio::socket_base::linger(true, 0));  // close with a reset
  flow.sink.close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  // The writer ends once nobody reads its side any more.
  flow.runner.join();
  flow.from.close();
  writer.join();
}

// Writing to a socket that can no longer send raises SIGPIPE, which would end the program.
TEST(SpliceStreamTest, ASocketThatCannotSendFailsTheRelayWithoutASignal) {
  Flow flow;
  flow.to.shutdown(tcp::socket::shutdown_send);
  auto done = flow.start();
  std::thread writer = writePattern(flow.source, 1024 * 1024);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::error_code(asio::error::broken_pipe));
  flow.runner.join();
  flow.from.close();
  writer.join();
}

#else

TEST(SpliceStreamTest, ElsewhereMovesNothing) {
  Flow flow;
  auto done = flow.start();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(done.get().has_value());
  EXPECT_EQ(flow.written.load(), 0);
}

#endif

}  // namespace
}  // namespace brae::entry
