#include "core/hysteria2/packet_port.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brae::core::hysteria2 {
namespace {

using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A packet that says which it is: `index` in its first byte, `size` bytes long.
Bytes numbered(std::uint8_t index, std::size_t size) {
  // The fill byte depends on the index, so each packet's body differs. The result is cut to a
  // byte, wrapping past 255: index 2 fills with 15, index 40 with 281 - 256 = 25.
  Bytes packet(size, static_cast<std::uint8_t>(index * 7 + 1));
  packet[0] = index;
  return packet;
}

// "index:size" of each packet, for a readable failure.
std::string summary(const std::vector<Bytes>& packets) {
  std::string text;
  for (const Bytes& packet : packets) {
    // An empty packet shows as -1, so a lost first byte cannot be mistaken for index 0.
    text += std::to_string(packet.empty() ? -1 : packet[0]) + ":" + std::to_string(packet.size()) + " ";
  }
  return text;
}

struct Case {
  std::string name;
  bool obfuscate;
  // A bare socket is opened without Open, so it has no receive offload and each receive brings one
  // datagram.
  bool receiver_is_port;  // false: a plain socket, which gets the packets one by one
};

class PacketPortTest : public ::testing::TestWithParam<Case> {
 protected:
  std::optional<Salamander> obfs() const {
    if (!GetParam().obfuscate) return std::nullopt;
    return Salamander("port test");
  }

  asio::io_context io_;
  // One strand for every port and coroutine, so the shared counter and each Space/Commit pair
  // never interleave with a receive.
  Strand strand_ = asio::make_strand(io_.get_executor());
};

// Runs of equal size, a shorter packet ending a run, a larger one starting the next, and a
// change of address: each receiver gets exactly its packets, whole and in order.
TEST_P(PacketPortTest, BatchesArriveWholeAndInOrder) {
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  PacketPort sender(strand_, obfs());
  std::error_code ec;
  sender.Open(udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();

  struct Receiver {
    std::shared_ptr<PacketPort> port;
    std::vector<Bytes> got;
  };
  std::vector<Receiver> receivers(2);
  for (auto& receiver : receivers) {
    receiver.port = std::make_shared<PacketPort>(strand_, obfs());
    if (GetParam().receiver_is_port) {
      receiver.port->Open(udp::v4(), ec);
    } else {
      receiver.port->socket().open(udp::v4(), ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    // Port 0 lets the system choose; the sender reads the chosen address back through
    // local_endpoint.
    receiver.port->socket().bind(loopback);
  }

  std::vector<std::pair<std::size_t, Bytes>> plan;  // receiver, packet
  std::uint8_t index = 0;
  // Seventy packets do not fit in one batch: at most 64 go together, and with segmentation 65487 /
  // 1200 = 54, so the run is split over two batches.
  for (int i = 0; i < 70; ++i) plan.emplace_back(0, numbered(index++, 1200));
  for (int i = 0; i < 3; ++i) plan.emplace_back(0, numbered(index++, 1300));
  // Shorter than the 1300-byte run, so it closes that batch and is sent at once.
  plan.emplace_back(0, numbered(index++, 500));
  // Larger than the packet before it, so it starts a fresh batch of its own.
  plan.emplace_back(0, numbered(index++, 1000));
  // A change of address sends the 1000-byte batch before these two join a batch for receiver 1.
  for (int i = 0; i < 2; ++i) plan.emplace_back(1, numbered(index++, 100));
  plan.emplace_back(0, numbered(index++, 1300));
  plan.emplace_back(0, numbered(index++, 1));

  // Both receive loops count down the same total, so each loop keeps running until every packet of
  // the plan has arrived, whichever receiver it went to.
  std::size_t expected = plan.size();
  for (auto& receiver : receivers) {
    asio::co_spawn(strand_, [&receiver, &expected]() -> asio::awaitable<void> {
      Bytes buffer(65536);
      udp::endpoint from;
      while (expected > 0) {
        Received got;
        // Any receive error, such as the socket closing at the end of the test, ends this loop.
        if (co_await receiver.port->Receive(buffer, from, got)) co_return;
        receiver.port->ForEachPacket(buffer, got, [&](std::span<const std::uint8_t> packet) {
          receiver.got.emplace_back(packet.begin(), packet.end());
          --expected;
        });
      }
    }, asio::detached);
  }
  // Posted to the strand because nothing else may use the sender between Space and Commit.
  asio::post(strand_, [&] {
    for (const auto& [to, packet] : plan) {
      const auto space = sender.Space();
      // An assertion failure here leaves only this lambda; the test then fails on the comparisons
      // below.
      ASSERT_GE(space.size(), packet.size());
      std::copy(packet.begin(), packet.end(), space.begin());
      sender.Commit(packet.size(), receivers[to].port->socket().local_endpoint());
    }
    sender.SendBatch();
  });
  // Short slices of run_for let the loop stop as soon as everything has arrived, or give up at the
  // deadline instead of hanging.
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       expected > 0 && std::chrono::steady_clock::now() < deadline;) {
    io_.run_for(100ms);
  }

  for (std::size_t r = 0; r < receivers.size(); ++r) {
    std::vector<Bytes> want;
    for (const auto& [to, packet] : plan) {
      if (to == r) want.push_back(packet);
    }
    EXPECT_EQ(summary(receivers[r].got), summary(want)) << "receiver " << r;
    // The summaries above compare indices and sizes readably; this compares every byte.
    EXPECT_TRUE(receivers[r].got == want) << "receiver " << r << ": the bytes differ";
  }
  // The receive loops end once their sockets close.
  for (auto& receiver : receivers) receiver.port->socket().close(ec);
  // restart lets the context run again after an earlier run returned, so the receive loops can see
  // their closed sockets and end before the ports are destroyed.
  io_.restart();
  io_.run_for(10s);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PacketPortTest,
    ::testing::Values(Case{"Plain", false, true}, Case{"Obfuscated", true, true},
                      Case{"ToAPlainSocket", false, false}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace brae::core::hysteria2
