#include "entry/relay.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

#include "entry/splice.h"

namespace brae::entry {

namespace {

// Large enough that a bulk transfer moves in few system calls; held only while data flows.
constexpr std::size_t kCopyBuffer = 64 * 1024;
// Chunks a busy flow copies before it lets others run.
constexpr int kChunksPerTurn = 16;
// One datagram of any size fits.
constexpr std::size_t kDatagramBuffer = 65536;

// Local client to upstream: every sender becomes the reply address, malformed datagrams are
// dropped, a failed send ends the association.
asio::awaitable<void> towardsUpstream(udp::socket& local, Association& upstream,
                                      std::optional<udp::endpoint>& client, Meters& meters) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await local.async_receive_from(asio::buffer(buffer), sender, kNoThrow);
    if (ec) co_return;
    client = sender;
    const auto parsed = ParseFrame(std::span(buffer).first(n));
    if (!parsed) continue;
    const auto sent = co_await upstream.WriteTo(parsed->payload, parsed->from);
    if (!sent) {
      meters.errs.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    meters.up.fetch_add(static_cast<std::int64_t>(*sent), std::memory_order_relaxed);
  }
}

// Upstream to local client: nothing is delivered before the client has sent a datagram.
asio::awaitable<void> towardsClient(Association& upstream, udp::socket& local,
                                    const std::optional<udp::endpoint>& client, Meters& meters) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  for (;;) {
    const auto got = co_await upstream.ReadFrom(buffer);
    if (!got) co_return;
    if (!client) continue;
    const auto framed = Frame(got->from, std::span(buffer).first(got->size));
    if (!framed) continue;
    auto [ec, n] = co_await local.async_send_to(asio::buffer(*framed), *client, kNoThrow);
    if (ec) {
      meters.errs.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    meters.down.fetch_add(static_cast<std::int64_t>(got->size), std::memory_order_relaxed);
  }
}

// The association lives as long as the client's control connection.
asio::awaitable<void> watchControl(tcp::socket& control) {
  std::array<std::uint8_t, 256> discard{};
  for (;;) {
    auto [ec, n] = co_await control.async_read_some(asio::buffer(discard), kNoThrow);
    if (ec) co_return;
  }
}

// Writes all of `data`, at once as far as the socket takes it and asynchronously for the rest,
// adding what was written to `written`.
asio::awaitable<std::error_code> forward(tcp::socket& to, std::span<const std::uint8_t> data,
                                         std::atomic<std::int64_t>& written) {
  while (!data.empty()) {
    std::error_code ec;
    const std::size_t n = to.write_some(asio::buffer(data.data(), data.size()), ec);
    written.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    data = data.subspan(n);
    if (ec == asio::error::would_block) {
      auto [async_ec, m] =
          co_await asio::async_write(to, asio::buffer(data.data(), data.size()), kNoThrow);
      written.fetch_add(static_cast<std::int64_t>(m), std::memory_order_relaxed);
      co_return async_ec;
    }
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

}  // namespace

asio::awaitable<std::error_code> copyStream(tcp::socket& from, tcp::socket& to,
                                            std::atomic<std::int64_t>& written) {
  // Reads and writes are first tried at once, without a trip through the scheduler; only
  // waiting goes through it. The read side waits without a buffer.
  std::error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
    if (wait_ec) co_return wait_ec;
    // The buffer lives while data flows and goes back once the socket is drained, so an
    // idle flow holds no buffer.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
    for (int chunks = 1;; ++chunks) {
      std::error_code read_ec;
      const std::size_t n = from.read_some(asio::buffer(buffer.get(), kCopyBuffer), read_ec);
      if (read_ec == asio::error::would_block) break;
      if (read_ec == asio::error::eof) co_return std::error_code{};
      if (read_ec) co_return read_ec;
      if (auto write_ec = co_await forward(to, std::span(buffer.get(), n), written)) {
        co_return write_ec;
      }
      // A full buffer marks a bulk flow: the rest moves inside the kernel where it can.
      if (n == kCopyBuffer) {
        if (const auto spliced = co_await spliceStream(from, to, written)) co_return *spliced;
      }
      // A flow that never runs dry still lets the other direction and other flows run.
      if (chunks % kChunksPerTurn == 0) {
        co_await asio::post(co_await asio::this_coro::executor, kNoThrow);
      }
    }
  }
}

asio::awaitable<void> relayDatagrams(udp::socket& local, Association& upstream,
                                     tcp::socket& control, Meters& meters) {
  using namespace asio::experimental::awaitable_operators;
  // The latest local sender; the three loops share it on this strand.
  std::optional<udp::endpoint> client;
  co_await (towardsUpstream(local, upstream, client, meters) ||
            towardsClient(upstream, local, client, meters) || watchControl(control));
}

}  // namespace brae::entry
