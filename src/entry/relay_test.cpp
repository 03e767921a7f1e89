#include "entry/relay.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "entry/fake_upstream.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#endif

namespace brae::entry {
namespace {

using namespace testing;  // NOLINT: the package's test peers

Bytes framed(const char* ip, std::uint16_t port, const std::string& payload) {
  const Bytes bytes(payload.begin(), payload.end());
  auto out = Frame({base::IP::Parse(ip), port}, bytes);
  EXPECT_TRUE(out.ok());
  return out.value_or({});
}

// The listener's side of one association. The test plays the local client (`client` and
// `control`) and the upstream's relay (`relay`).
struct RelayRig {
  RelayRig()
      : local(io, {asio::ip::address_v4::loopback(), 0}),
        acceptor(io, {asio::ip::address_v4::loopback(), 0}),
        control(acceptor.local_endpoint().port()),
        accepted(io),
        associationSide(io, {asio::ip::address_v4::loopback(), 0}) {
    acceptor.accept(accepted);
    associationSide.connect(relay.Local());
    localEndpoint = local.local_endpoint();
    associationEndpoint = associationSide.local_endpoint();
    associationHandle = associationSide.native_handle();
  }

  ~RelayRig() {
    io.stop();
    if (runner.joinable()) runner.join();
  }

  // Starts the relay; with `settle`, first runs it on this thread until it waits for input.
  void start(bool settle = false) {
    association.emplace(tcp::socket(io), std::move(associationSide));
    done = asio::co_spawn(io, relayDatagrams(local, *association, accepted, meters),
                          asio::use_future);
    if (settle) {
      while (io.poll() > 0) {
      }
    }
    runner = std::thread([this] { io.run(); });
  }

  bool finished() { return done.wait_for(kWait) == std::future_status::ready; }

  // Bytes waiting in the association's socket, asked of the system, so it works while the
  // relay owns the socket.
  std::size_t pendingAtAssociation() const {
#ifdef _WIN32
    u_long n = 0;
    ioctlsocket(associationHandle, FIONREAD, &n);
#else
    int n = 0;
    ioctl(associationHandle, FIONREAD, &n);
#endif
    return static_cast<std::size_t>(n);
  }

  TestUdp client;
  TestUdp relay;
  Meters meters;
  asio::io_context io;
  udp::socket local;
  tcp::acceptor acceptor;
  TestConn control;
  tcp::socket accepted;
  udp::socket associationSide;  // until start() hands it to the association
  udp::endpoint localEndpoint;
  udp::endpoint associationEndpoint;
#ifdef _WIN32
  SOCKET associationHandle = INVALID_SOCKET;
#else
  int associationHandle = -1;
#endif
  std::optional<Association> association;
  std::future<void> done;
  std::thread runner;
};

TEST(RelayDatagramsTest, DropsRepliesBeforeTheFirstDatagram) {
  RelayRig rig;
  rig.relay.SendTo(framed("9.9.9.9", 99, "early"), rig.associationEndpoint);
  ASSERT_TRUE(eventually([&] { return rig.pendingAtAssociation() > 0; }));
  rig.start(/*settle=*/true);
  // Taken from the socket, the early reply is handled before anything the client sends next.
  ASSERT_TRUE(eventually([&] { return rig.pendingAtAssociation() == 0; }));

  rig.client.SendTo(framed("1.2.3.4", 53, "ping"), rig.localEndpoint);
  EXPECT_EQ(rig.relay.Receive(), framed("1.2.3.4", 53, "ping"));
  rig.relay.SendTo(framed("5.6.7.8", 99, "pong"), rig.associationEndpoint);
  EXPECT_EQ(rig.client.Receive(), framed("5.6.7.8", 99, "pong"));

  rig.control.Close();
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(rig.meters.up.load(), 4);
  EXPECT_EQ(rig.meters.down.load(), 4);
  EXPECT_EQ(rig.meters.errs.load(), 0);
}

TEST(RelayDatagramsTest, RepliesGoToTheLatestSender) {
  RelayRig rig;
  rig.start();
  TestUdp other;
  rig.client.SendTo(framed("1.1.1.1", 1, "a"), rig.localEndpoint);
  ASSERT_TRUE(rig.relay.Receive());
  other.SendTo(framed("1.1.1.1", 1, "b"), rig.localEndpoint);
  ASSERT_TRUE(rig.relay.Receive());
  rig.relay.SendTo(framed("2.2.2.2", 2, "reply"), rig.associationEndpoint);
  EXPECT_EQ(other.Receive(), framed("2.2.2.2", 2, "reply"));
  EXPECT_FALSE(rig.client.Receive(300ms));
}

TEST(RelayDatagramsTest, WhatEndsTheRelay) {
  struct Case {
    std::string name;
    std::function<void(RelayRig&)> act;
    std::int64_t errs;
  };
  const Case cases[] = {
      {"the control connection ends", [](RelayRig& rig) { rig.control.Close(); }, 0},
      {"a malformed datagram from the relay",
       [](RelayRig& rig) { rig.relay.SendTo({0, 0, 0}, rig.associationEndpoint); }, 0},
      {"a destination by name",
       [](RelayRig& rig) {
         rig.client.SendTo(join({{0, 0, 0}, nameAddress("example.com", 53), {'q'}}),
                           rig.localEndpoint);
       },
       1},
  };
  for (const Case& c : cases) {
    RelayRig rig;
    rig.start();
    c.act(rig);
    EXPECT_TRUE(rig.finished()) << c.name;
    EXPECT_EQ(rig.meters.errs.load(), c.errs) << c.name;
  }
}

}  // namespace
}  // namespace brae::entry
