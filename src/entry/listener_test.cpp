/*
 * Tests drive the Listener from the outside. Each test starts one on a system-chosen port and
 * speaks SOCKS5 to it through TestConn, TestUdp or DialStream, with a FakeUpstream standing in for
 * the node's inbound. They check three things: the reply bytes the client gets, what the upstream
 * records (requests, accepted connections, datagrams, ended controls), and the Counters from Take.
 * Counters are compared through takesAddUpTo, because a flow books its bytes only after the client
 * has already seen the end, so a single Take can arrive too early.
 */
#include "entry/listener.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "entry/dial.h"
#include "entry/fake_upstream.h"
#include "entry/udp_frame.h"

namespace brae::entry {
namespace {

using namespace testing;  // NOLINT: the package's test peers
using ::testing::Test;

// On failure this records a non-fatal expectation with the error text and returns null. Tests that
// dereference the result without ASSERT_TRUE depend on Listen succeeding.
std::unique_ptr<Listener> listen(Settings settings = {}) {
  auto got = Listener::Listen(0, settings);
  EXPECT_TRUE(got.ok()) << got.error().Text();
  return got.ok() ? std::move(got).value() : nullptr;
}

// Flows finish their bookkeeping after the client has seen the end, so sum Take() until the
// totals match.
bool takesAddUpTo(Listener& listener, const Counters& want) {
  // total is captured by reference, so it keeps growing across every retry of eventually. That is
  // needed because each Take returns only the increments since the previous call. A total that
  // overshoots want never matches again, so a surplus byte or connection fails the check.
  Counters total;
  return eventually([&] {
    const Counters step = listener.Take();
    total.Up += step.Up;
    total.Down += step.Down;
    total.Conns += step.Conns;
    total.Errors += step.Errors;
    return total == want;
  });
}

// A port with nothing listening on it.
int closedPort() {
  // The acceptor and io_context are destroyed when the function returns, so the returned ephemeral
  // port is left with nothing listening on it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// These are 10-byte SOCKS5 replies: version 5, then the reply code (1 general failure, 0 success,
// 7 command not supported), then a reserved byte, ATYP 1, and an all-zero IPv4 address and port.
const Bytes kFailure{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kSuccess{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kNotSupported{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

TEST(ListenerTest, ListensOnAChosenLoopbackPort) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  EXPECT_GT(listener->Port(), 0);
  EXPECT_EQ(listener->Upstream(), 0);
  TestConn conn(listener->Port());
  EXPECT_TRUE(conn.connected());

  // A second Listen on a port that is already bound must fail, and its error text must carry the
  // system's "address already in use" message.
  auto taken = Listener::Listen(listener->Port());
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().Text().find("address already in use"), std::string::npos)
      << taken.error().Text();
}

TEST(ListenerTest, AnswersNoAuthWhateverTheClientOffers) {
  auto listener = listen();
  // The offers include an empty method list and lists without 0x00. The listener answers {5, 0} to
  // every one of them.
  const Bytes offers[] = {{0x02}, {}, {0x00, 0x02}, {0x80, 0x81, 0xFF}};
  for (const Bytes& methods : offers) {
    TestConn conn(listener->Port());
    EXPECT_EQ(conn.Greet(methods), (Bytes{5, 0})) << methods.size() << " methods";
  }
}

TEST(ListenerTest, RefusesOtherCommandsWithSeven) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  // None of these is CONNECT (1) or UDP ASSOCIATE (3). Each gets code 7 and then the end. The
  // upstream is never dialed, and nothing is counted.
  for (const std::uint8_t command : {0x02, 0x04, 0xFF}) {
    TestConn conn(listener->Port());
    EXPECT_EQ(conn.Request(command, v4Address(1, 2, 3, 4, 80)), kNotSupported) << int{command};
    EXPECT_TRUE(conn.WaitEnd()) << int{command};
  }
  EXPECT_EQ(upstream.Accepted(), 0U);
  EXPECT_TRUE(takesAddUpTo(*listener, {}));
}

TEST(ListenerTest, ConnectBeforeAnUpstreamFailsUncounted) {
  auto listener = listen();
  // Both supported commands are tried before any SetUpstream. Each gets code 1, and Take right
  // away is all zero, so no error is counted either.
  for (const std::uint8_t command : {0x01, 0x03}) {
    TestConn conn(listener->Port());
    EXPECT_EQ(conn.Request(command, v4Address(1, 2, 3, 4, 80)), kFailure);
    EXPECT_TRUE(conn.WaitEnd());
  }
  EXPECT_EQ(listener->Take(), Counters{});
}

TEST(ListenerTest, UpstreamFailuresAnswerOneAndCount) {
  struct Case {
    std::string name;
    std::optional<UpstreamOptions> options;  // none: nothing listens
  };
  // The upstream fails in four ways: it refuses with code 5, it offers no acceptable method, it
  // gives its bound address as a name (ATYP 3), or nothing listens on the port. Every case yields
  // kFailure to the client and exactly one Errors, with Conns staying 0.
  const Case cases[] = {
      {"refused", UpstreamOptions{.reply = 0x05}},
      {"no acceptable method", UpstreamOptions{.method = 0xFF}},
      {"bound address as a name", UpstreamOptions{.bindType = 0x03}},
      {"not listening", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<FakeUpstream> upstream;
    if (c.options) upstream.emplace(*c.options);
    auto listener = listen();
    ASSERT_TRUE(listener->SetUpstream(upstream ? upstream->Port() : closedPort()).ok());
    TestConn conn(listener->Port());
    EXPECT_EQ(conn.Request(0x01, nameAddress("example.com", 443)), kFailure) << c.name;
    EXPECT_TRUE(conn.WaitEnd()) << c.name;
    EXPECT_TRUE(takesAddUpTo(*listener, {.Errors = 1})) << c.name;
  }
}

TEST(ListenerTest, ConnectCarriesBothWaysAndCounts) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn conn(listener->Port());
  EXPECT_EQ(conn.Request(0x01, nameAddress("example.com", 443)), kSuccess);

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  conn.Write(hello);
  EXPECT_EQ(conn.Read(hello.size()), hello);
  // At 100000 bytes this write is larger than one 64 KiB copy buffer of the relay, so the echo has
  // to cross more than one read.
  const Bytes more(100000, 0x5A);
  conn.Write(more);
  EXPECT_EQ(conn.Read(more.size()), more);

  // Our end of the stream reaches the upstream as a half-close; its answer still comes back.
  conn.Write({'!'});
  // The half-close travels upstream. The echoed '!' arrives before the end, so the data is not cut
  // when one side stops writing.
  conn.CloseWrite();
  Bytes rest;
  EXPECT_TRUE(conn.WaitEnd(kWait, &rest));
  EXPECT_EQ(rest, Bytes{'!'});
  // each is 5 + 100000 + 1 = 100006 bytes in both directions over one flow.
  const std::int64_t each = static_cast<std::int64_t>(hello.size() + more.size() + 1);
  EXPECT_TRUE(takesAddUpTo(*listener, {.Up = each, .Down = each, .Conns = 1}));
  // Once the totals have been taken, a further Take is zero, which shows that Take resets what it
  // returns.
  EXPECT_EQ(listener->Take(), Counters{});
}

TEST(ListenerTest, CarriesLargeTransfersBothWaysAtOnce) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  auto stream = DialStream(base::Context::Background(), listener->Port(), "example.com:80");
  ASSERT_TRUE(stream.ok()) << stream.error().Text();

  // Eight MiB go up from a separate thread while this thread reads the echo, so both directions
  // are full at the same time. byteAt does not repeat every 256 bytes (i=0 gives 0, i=256 gives
  // 1793 & 0xFF = 1), so a chunk that is shifted or duplicated is detected.
  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  const auto byteAt = [](std::size_t i) {
    return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  };
  std::thread writer([&] {
    Bytes chunk;
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      // 8388608 / 49152 leaves 170 full chunks and a last one of 8388608 - 170 * 49152 = 32768
      // bytes.
      chunk.resize(std::min<std::size_t>(48 * 1024, kTotal - sent));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(sent + i);
      ASSERT_TRUE(stream->Write(chunk).ok());
    }
    ASSERT_TRUE(stream->CloseWrite().ok());
  });
  Bytes buffer(100 * 1024);
  std::size_t received = 0;
  bool intact = true;
  for (;;) {
    const auto n = stream->Read(buffer);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // A zero-byte read is the end of stream, which reaches the client only after the upstream has
    // echoed everything and passed on the writer's CloseWrite.
    if (*n == 0) break;
    // Mismatches are folded into one flag, so a corrupted transfer reports a single failure
    // instead of millions.
    for (std::size_t i = 0; i < *n; ++i) intact = intact && buffer[i] == byteAt(received + i);
    received += *n;
  }
  writer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  const auto total = static_cast<std::int64_t>(kTotal);
  EXPECT_TRUE(takesAddUpTo(*listener, {.Up = total, .Down = total, .Conns = 1}));
}

TEST(ListenerTest, AddressesGoUpstreamAsTheyAre) {
  // Names of up to 255 bytes pass through unchanged. IP literals written as names go upstream as
  // ATYP 1 or ATYP 4. An IPv4-mapped IPv6 address goes upstream as plain IPv4, and other IPv6
  // addresses keep ATYP 4.
  const std::string longest(255, 'n');
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  const Bytes loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::string name;
    Bytes sent;  // ATYP, address, port from the local client
    Bytes want;  // the same, as the upstream gets it
  };
  const Case cases[] = {
      {"a 255-byte name", nameAddress(longest, 80), nameAddress(longest, 80)},
      {"an ipv4 literal as a name", nameAddress("10.1.2.3", 80), v4Address(10, 1, 2, 3, 80)},
      {"an ipv6 literal as a name", nameAddress("::1", 80), join({{0x04}, loop6, {0, 80}})},
      {"ipv4", v4Address(1, 2, 3, 4, 443), v4Address(1, 2, 3, 4, 443)},
      {"ipv4-mapped ipv6", join({{0x04}, mapped, {0, 53}}), v4Address(1, 2, 3, 4, 53)},
      {"ipv6", join({{0x04}, v6, {0x1F, 0x90}}), join({{0x04}, v6, {0x1F, 0x90}})},
  };
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  for (const Case& c : cases) {
    TestConn conn(listener->Port());
    ASSERT_EQ(conn.Request(0x01, c.sent), kSuccess) << c.name;
    ASSERT_FALSE(upstream.Requests().empty());
    // The upstream gets version 5, CONNECT, a reserved zero, and then the address in its expected
    // form.
    EXPECT_EQ(upstream.Requests().back(), join({{5, 1, 0}, c.want})) << c.name;
  }
}

TEST(ListenerTest, NegotiationErrorsCloseWithoutReply) {
  struct Case {
    std::string name;
    Bytes sent;
    Bytes answered;  // everything the client gets before the end
  };
  // A SOCKS4 greeting, and a greeting that claims three methods but sends one, get no bytes at
  // all. The other cases get only the method reply {5, 0}. In every case the connection ends with
  // no request reply and the upstream is never contacted.
  const Case cases[] = {
      {"socks4", {4, 1, 0, 80, 1, 2, 3, 4, 0}, {}},
      {"bad request version", {5, 1, 0, 4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0}},
      {"bad address type", {5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4, 0, 80}, {5, 0}},
      {"request cut short", {5, 1, 0, 5, 1, 0, 1, 1, 2}, {5, 0}},
      {"greeting cut short", {5, 3, 0}, {}},
  };
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  for (const Case& c : cases) {
    TestConn conn(listener->Port());
    conn.Write(c.sent);
    conn.CloseWrite();
    Bytes answered;
    EXPECT_TRUE(conn.WaitEnd(kWait, &answered)) << c.name;
    EXPECT_EQ(answered, c.answered) << c.name;
  }
  EXPECT_EQ(upstream.Accepted(), 0U);
}

TEST(ListenerTest, CutsAClientThatNeverFinishesTheRequest) {
  // silent sends nothing. halfway sends a version and a method count of 1 but no method, so it
  // gets no method reply. Both are cut by the 200ms deadline.
  auto listener = listen({.negotiation = 200ms});
  TestConn silent(listener->Port());
  TestConn halfway(listener->Port());
  halfway.Write({5, 1});
  EXPECT_TRUE(silent.WaitEnd());
  Bytes answered;
  EXPECT_TRUE(halfway.WaitEnd(kWait, &answered));
  EXPECT_TRUE(answered.empty());
}

TEST(ListenerTest, TheNegotiationDeadlineEndsWithTheRequest) {
  FakeUpstream upstream;
  auto listener = listen({.negotiation = 200ms});
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn conn(listener->Port());
  ASSERT_EQ(conn.Request(0x01, v4Address(1, 2, 3, 4, 80)), kSuccess);
  // The sleep is three times the deadline. The echo still works, so the negotiation timer stops
  // counting once the request has been read.
  std::this_thread::sleep_for(600ms);  // well past the negotiation deadline
  conn.Write({'x'});
  EXPECT_EQ(conn.Read(1), Bytes{'x'});
}

TEST(ListenerTest, SetUpstreamRejectsBadPortsAndKeepsTheOld) {
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(1080).ok());
  // 0, 65536 and -1 all lie outside 1..65535, and each leaves 1080 in place. SetUpstream only
  // records the port, so nothing has to listen on 1080.
  for (const int port : {0, 65536, -1}) {
    const base::Error err = listener->SetUpstream(port);
    EXPECT_EQ(err.Text(), "entry: bad upstream port " + std::to_string(port));
    EXPECT_EQ(listener->Upstream(), 1080);
  }
  ASSERT_TRUE(listener->SetUpstream(65535).ok());
  EXPECT_EQ(listener->Upstream(), 65535);
}

TEST(ListenerTest, NewUpstreamTakesOnlyNewFlows) {
  FakeUpstream first;
  FakeUpstream second;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(first.Port()).ok());
  TestConn old_flow(listener->Port());
  ASSERT_EQ(old_flow.Request(0x01, v4Address(1, 1, 1, 1, 80)), kSuccess);
  // The switch happens while old_flow is open. The echoes below show that old_flow still runs
  // through first, and each fake accepts exactly one connection.
  ASSERT_TRUE(listener->SetUpstream(second.Port()).ok());
  TestConn new_flow(listener->Port());
  ASSERT_EQ(new_flow.Request(0x01, v4Address(2, 2, 2, 2, 80)), kSuccess);

  old_flow.Write({'o'});
  EXPECT_EQ(old_flow.Read(1), Bytes{'o'});
  new_flow.Write({'n'});
  EXPECT_EQ(new_flow.Read(1), Bytes{'n'});
  EXPECT_EQ(first.Accepted(), 1U);
  EXPECT_EQ(second.Accepted(), 1U);
}

TEST(ListenerTest, UpstreamEndingAFlowEndsTheClient) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn conn(listener->Port());
  ASSERT_EQ(conn.Request(0x01, v4Address(1, 2, 3, 4, 80)), kSuccess);
  // When the upstream cuts its side of the flow, the client's connection must end too.
  upstream.CutAll();
  EXPECT_TRUE(conn.WaitEnd());
}

TEST(ListenerTest, CloseCutsFlowsOnceAndStopsAccepting) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn flows[] = {TestConn(listener->Port()), TestConn(listener->Port())};
  for (TestConn& conn : flows) {
    ASSERT_EQ(conn.Request(0x01, v4Address(1, 2, 3, 4, 80)), kSuccess);
    conn.Write({'a'});
    ASSERT_EQ(conn.Read(1), Bytes{'a'});
  }
  const int port = listener->Port();

  // Close ends both CONNECT flows. A second Close reports success, and the old port no longer
  // accepts connections.
  EXPECT_TRUE(listener->Close().ok());
  for (TestConn& conn : flows) EXPECT_TRUE(conn.WaitEnd());
  EXPECT_TRUE(listener->Close().ok());
  EXPECT_FALSE(TestConn(port).connected());
}

// ---- UDP ASSOCIATE

UdpAddr boundOf(const Bytes& reply) {
  // This reads bytes 4..7 of an ATYP 1 reply as the address and bytes 8..9 as a big-endian port.
  // For example, 0x1F, 0x90 gives 8080.
  return {base::IP::V4(reply[4], reply[5], reply[6], reply[7]),
          static_cast<std::uint16_t>((reply[8] << 8) | reply[9])};
}

asio::ip::udp::endpoint endpointOf(const UdpAddr& address) {
  return {asio::ip::make_address(address.ip->String()), address.port};
}

const Bytes kPing{0, 0, 0, 0x01, 1, 2, 3, 4, 0, 53, 'p', 'i', 'n', 'g'};

TEST(ListenerAssociateTest, CarriesDatagramsBothWays) {
  for (const bool unspecified : {false, true}) {
    SCOPED_TRACE(unspecified ? "relay announced as 0.0.0.0" : "relay announced as 127.0.0.1");
    FakeUpstream upstream({.announceUnspecified = unspecified});
    auto listener = listen();
    ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
    TestConn control(listener->Port());
    const Bytes reply = control.Request(0x03, v4Address(0, 0, 0, 0, 0));
    ASSERT_EQ(reply.size(), 10U);
    ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{5, 0, 0, 1}));
    const UdpAddr bound = boundOf(reply);
    EXPECT_EQ(bound.ip->String(), "127.0.0.1");

    TestUdp client;
    // Three bytes are too short for a header. The listener drops this datagram, and the ping after
    // it still gets through.
    client.SendTo({0, 0, 0}, endpointOf(bound));  // malformed: dropped, the association stays
    client.SendTo(kPing, endpointOf(bound));
    EXPECT_EQ(client.Receive(), kPing);  // the relay's echo, framed with its source
    ASSERT_EQ(upstream.Datagrams().size(), 1U);
    EXPECT_EQ(upstream.Datagrams()[0].first, kPing);
    EXPECT_TRUE(takesAddUpTo(*listener, {.Up = 4, .Down = 4, .Conns = 1}));
  }
}

TEST(ListenerAssociateTest, EndsWithTheControlConnection) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn control(listener->Port());
  const UdpAddr bound = boundOf(control.Request(0x03, v4Address(0, 0, 0, 0, 0)));
  TestUdp client;
  client.SendTo(kPing, endpointOf(bound));
  ASSERT_EQ(client.Receive(), kPing);

  control.Close();
  // Closing the control connection ends the upstream's control connection, and the local relay
  // port can then be bound again.
  EXPECT_TRUE(eventually([&] { return upstream.ControlsEnded() == 1; }));
  // The local relay socket is gone: its port can be bound again.
  EXPECT_TRUE(eventually([&] {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::v4());
    std::error_code ec;
    probe.bind(endpointOf(bound), ec);
    return !ec;
  }));
}

TEST(ListenerAssociateTest, ANamedDestinationEndsTheAssociationAsAnError) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn control(listener->Port());
  const UdpAddr bound = boundOf(control.Request(0x03, v4Address(0, 0, 0, 0, 0)));
  TestUdp client;
  // A datagram whose destination is a name (ATYP 3) ends the whole association, and it is counted
  // as one connection with one error.
  client.SendTo(join({{0, 0, 0}, nameAddress("example.com", 53), {'q'}}), endpointOf(bound));
  EXPECT_TRUE(control.WaitEnd());
  EXPECT_TRUE(takesAddUpTo(*listener, {.Conns = 1, .Errors = 1}));
}

TEST(ListenerAssociateTest, RefusedUpstreamAnswersOneUncounted) {
  // A refused UDP ASSOCIATE gets kFailure but counts nothing, whereas a failed CONNECT counts one
  // error.
  FakeUpstream upstream({.reply = 0x01});
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn control(listener->Port());
  EXPECT_EQ(control.Request(0x03, v4Address(0, 0, 0, 0, 0)), kFailure);
  EXPECT_TRUE(control.WaitEnd());
  EXPECT_EQ(listener->Take(), Counters{});
}

TEST(ListenerAssociateTest, OutlivesTheListenersClose) {
  FakeUpstream upstream;
  auto listener = listen();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());
  TestConn control(listener->Port());
  const UdpAddr bound = boundOf(control.Request(0x03, v4Address(0, 0, 0, 0, 0)));
  // Close does not touch associations, so datagrams keep flowing until the control connection
  // ends.
  ASSERT_TRUE(listener->Close().ok());
  TestUdp client;
  client.SendTo(kPing, endpointOf(bound));
  EXPECT_EQ(client.Receive(), kPing);
}

TEST(CountersTest, JsonKeys) {
  // The keys come out in declaration order because the json is ordered, and negative values pass
  // through unchanged.
  const nlohmann::ordered_json json = Counters{.Up = 1, .Down = 2, .Conns = 3, .Errors = -4};
  EXPECT_EQ(json.dump(), R"({"up":1,"down":2,"conns":3,"errors":-4})");
}

}  // namespace
}  // namespace brae::entry
