/*
 * Tests SocksHandler and DnsRedirect by driving flows through fakes of the stack's side and the
 * entry's side. FakeStream stands in for TCP byte streams, and FakeTunPackets and FakeAssociation
 * for UDP flows. Upstreams is replaced by lambdas that hand out these fakes and record what was
 * dialled. Each fake guards its state with a Cell, whose condition variable wakes both the relay's
 * blocked reads and the test's waits, which kWait bounds. Each rig owns its TaskGroup and tears
 * down in a fixed order: it closes the fakes so blocked reads fail, then joins the flow thread,
 * then waits for the tasks. On Linux, SocketRig uses real loopback TCP pairs, so the relay may
 * move bytes on the native sockets.
 */
#include "tunfwd/handler.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <deque>
#include <mutex>

namespace brae::tunfwd {
namespace {

using namespace std::chrono_literals;
// Every wait in these tests is bounded by this, so a relay that stalls fails its test instead of
// hanging the run.
constexpr auto kWait = 10s;

// Waits for a condition under a mutex with a generous bound.
class Cell {
 public:
  // Returns the predicate's last value, which is false when kWait ran out first. The predicate
  // runs with mu held, so it may read the fields that mu guards.
  template <typename F>
  bool WaitFor(F done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, done);
  }
  void Notify() { changed.notify_all(); }
  std::mutex mu;
  std::condition_variable changed;
};

// One side of an in-memory stream: the test feeds what it reads and sees what it writes.
class FakeStream final : public Duplex {
 public:
  // Blocks until there is data, an end or a Close. Close wins even over unread data and gives an
  // error. After End, queued bytes are still handed out, and only an empty queue reads as 0, the
  // end of the stream. For example, 10 queued bytes read into a 4-byte buffer return 4 and leave
  // 6.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(cell.mu);
    cell.changed.wait(lock, [&] { return closed || ended || !incoming.empty(); });
    if (closed) return base::Error("use of closed connection");
    if (incoming.empty()) return std::size_t{0};
    const auto n = std::min(buffer.size(), incoming.size());
    std::copy_n(incoming.begin(), n, buffer.begin());
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  // Refused after Close or CloseWrite, so a write past a half-close shows up as an error. Each
  // write wakes the waiters watching written.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(cell.mu);
    if (closed || writeClosed) return base::Error("write on closed connection");
    written.insert(written.end(), data.begin(), data.end());
    cell.Notify();
    return data.size();
  }
  // Only marks the sending direction ended; reads keep working, which the half-close test relies
  // on.
  base::Error CloseWrite() override {
    std::lock_guard lock(cell.mu);
    writeClosed = true;
    cell.Notify();
    return {};
  }
  // Counts calls, so tests can check that a flow closes this side exactly once.
  base::Error Close() override {
    std::lock_guard lock(cell.mu);
    closed = true;
    ++closes;
    cell.Notify();
    return {};
  }
  // Keeps the error text and answers true, like a stream that can report a failed handshake.
  bool ReportHandshakeFailure(const base::Error& err) override {
    std::lock_guard lock(cell.mu);
    failure = err.Text();
    return true;
  }

  // Test side: queues bytes for the relay's next Read.
  void Feed(std::string_view data) {
    std::lock_guard lock(cell.mu);
    incoming.insert(incoming.end(), data.begin(), data.end());
    cell.Notify();
  }
  // Test side: once the queue drains, Read returns 0.
  void End() {
    std::lock_guard lock(cell.mu);
    ended = true;
    cell.Notify();
  }
  std::string Written() {
    std::lock_guard lock(cell.mu);
    return {written.begin(), written.end()};
  }

  Cell cell;
  std::deque<std::uint8_t> incoming;
  std::vector<std::uint8_t> written;
  bool ended = false;
  bool closed = false;
  bool writeClosed = false;
  int closes = 0;
  std::string failure;
};

// Records the end callback of a flow.
struct Ending {
  Cell cell;
  int calls = 0;
  base::Error err;
  // The callback points at this Ending, so the Ending must outlive the flow. The rigs keep it as a
  // member and finish the flow in their destructors. Each call is counted, so a second end would
  // show as 2 calls.
  OnClose Callback() {
    return [this](const base::Error& e) {
      std::lock_guard lock(cell.mu);
      ++calls;
      err = e;
      cell.Notify();
    };
  }
  bool Wait() {
    return cell.WaitFor([&] { return calls > 0; });
  }
  // The flow may still end on another thread while the test looks.
  int Calls() {
    std::lock_guard lock(cell.mu);
    return calls;
  }
};

// A numeric address with its name left empty.
SocketAddr addr(const char* ip, std::uint16_t port) { return {.ip = base::IP::Parse(ip), .port = port}; }

TEST(PrepareConnection, RefusesIPv6Only) {
  TaskGroup tasks;
  // The upstreams are left empty: preparing a connection must dial nothing. Each destination is
  // checked for both networks.
  const SocksHandler handler(1080, tasks, {});
  struct Case {
    SocketAddr destination;
    bool refused;
  } cases[] = {
      {addr("203.0.113.5", 443), false},
      {addr("::ffff:203.0.113.5", 443), false},
      {{.name = "example.com", .port = 443}, false},
      {addr("2001:db8::1", 443), true},
      {addr("::1", 53), true},
  };
  for (const auto& c : cases) {
    for (const char* network : {"tcp", "udp"}) {
      const auto err = handler.PrepareConnection(network, addr("172.19.0.1", 40000), c.destination);
      EXPECT_EQ(err.Text(), c.refused ? kErrIPv4Only : "") << c.destination.String();
    }
  }
}

// Runs one TCP flow on its own thread, because NewConnectionEx blocks for the whole relay.
// dialStream is replaced by a lambda that records the port and target and hands out the upstream
// fake, or dialError.
struct TcpRig {
  TaskGroup tasks;
  std::shared_ptr<FakeStream> tun = std::make_shared<FakeStream>();
  std::shared_ptr<FakeStream> upstream = std::make_shared<FakeStream>();
  std::string target;
  int port = 0;
  base::Error dialError;
  Ending ending;
  std::unique_ptr<SocksHandler> handler;
  std::thread flow;

  explicit TcpRig(std::optional<base::IP> resolver = std::nullopt) {
    Upstreams upstreams;
    upstreams.dialStream = [this](const base::Context& ctx, int p,
                                  std::string_view t) -> base::Result<std::shared_ptr<Duplex>> {
      // The handler is expected to bound the dial with a deadline, even though the flow's context
      // is Background.
      EXPECT_TRUE(ctx.Deadline().has_value());
      port = p;
      target = std::string(t);
      // A set dialError makes the dial fail, for the dial-failure test.
      if (dialError) return dialError;
      return std::shared_ptr<Duplex>(upstream);
    };
    handler = std::make_unique<SocksHandler>(1080, tasks, upstreams, resolver);
  }
  void Start(const SocketAddr& destination) {
    flow = std::thread([this, destination] {
      handler->NewConnectionEx(base::Context::Background(), tun, addr("172.19.0.1", 40000), destination,
                               ending.Callback());
    });
  }
  // Both fakes are closed first so any blocked Read returns an error and the flow thread can end;
  // joining before that would wait forever. The tasks are waited last, since flow tasks run there.
  ~TcpRig() {
    [[maybe_unused]] auto a = tun->Close();
    [[maybe_unused]] auto b = upstream->Close();
    if (flow.joinable()) flow.join();
    tasks.Wait();
  }
};

// The mapped destination must reach the dialler as plain IPv4. Waiting for 7 written bytes, the
// length of "request", shows that the upstream direction works before the target is checked.
TEST(TcpFlow, MappedDestinationIsDialledAsIPv4AndRelayed) {
  TcpRig rig;
  rig.Start(addr("::ffff:203.0.113.5", 443));
  rig.tun->Feed("request");
  ASSERT_TRUE(rig.upstream->cell.WaitFor([&] { return rig.upstream->written.size() == 7; }));
  EXPECT_EQ(rig.target, "203.0.113.5:443");
  EXPECT_EQ(rig.port, 1080);
  rig.upstream->Feed("reply");
  ASSERT_TRUE(rig.tun->cell.WaitFor([&] { return rig.tun->written.size() == 5; }));
  EXPECT_EQ(rig.tun->Written(), "reply");
  EXPECT_EQ(rig.upstream->Written(), "request");
}

// The upstream ends right after "bye". Those bytes must reach the application first; then both
// sides close and the flow ends with no error.
TEST(TcpFlow, UpstreamEndClosesTheFlowCleanly) {
  TcpRig rig;
  rig.Start(addr("203.0.113.5", 80));
  rig.upstream->Feed("bye");
  rig.upstream->End();
  ASSERT_TRUE(rig.ending.Wait());
  EXPECT_FALSE(rig.ending.err) << rig.ending.err.Text();
  EXPECT_EQ(rig.tun->Written(), "bye");
  EXPECT_TRUE(rig.tun->closed);
  EXPECT_TRUE(rig.upstream->closed);
}

// An end from the application must be passed on as CloseWrite, not Close, so the upstream can
// still answer. The flow ends only when the upstream ends too.
TEST(TcpFlow, ApplicationEndOnlyHalfCloses) {
  TcpRig rig;
  rig.Start(addr("203.0.113.5", 80));
  rig.tun->Feed("last words");
  rig.tun->End();
  ASSERT_TRUE(rig.upstream->cell.WaitFor([&] { return rig.upstream->writeClosed; }));
  EXPECT_EQ(rig.upstream->Written(), "last words");
  EXPECT_FALSE(rig.upstream->closed);
  EXPECT_EQ(rig.ending.Calls(), 0);
  // Replies still reach the application until the upstream ends.
  rig.upstream->Feed("answer");
  ASSERT_TRUE(rig.tun->cell.WaitFor([&] { return rig.tun->written.size() == 6; }));
  rig.upstream->End();
  ASSERT_TRUE(rig.ending.Wait());
  EXPECT_FALSE(rig.ending.err);
  EXPECT_EQ(rig.ending.Calls(), 1);
}

TEST(TcpFlow, ErrorOnEitherSideEndsTheFlowOnce) {
  // Runs once with the stack's side failing and once with the upstream's. Either way the flow must
  // end with an error, call its callback once and close both sides.
  for (const bool tun_fails : {true, false}) {
    TcpRig rig;
    rig.Start(addr("203.0.113.5", 80));
    ASSERT_TRUE(rig.upstream->cell.WaitFor([&] { return true; }));
    // Closing one side makes its pending read fail.
    if (tun_fails) {
      [[maybe_unused]] auto ignored = rig.tun->Close();
    } else {
      [[maybe_unused]] auto ignored = rig.upstream->Close();
    }
    ASSERT_TRUE(rig.ending.Wait());
    EXPECT_TRUE(rig.ending.err);
    // Joining and waiting before counting makes sure that no late second end can arrive after the
    // check.
    rig.flow.join();
    rig.tasks.Wait();
    EXPECT_EQ(rig.ending.Calls(), 1);
    EXPECT_TRUE(rig.tun->closed && rig.upstream->closed);
  }
}

// A refused dial must reach the application as a handshake failure with the same text, and the
// stack's side must be closed exactly once.
TEST(TcpFlow, DialFailureIsReportedToTheApplication) {
  TcpRig rig;
  rig.dialError = base::Error("dial tcp 127.0.0.1:1080: connection refused");
  rig.Start(addr("203.0.113.5", 80));
  ASSERT_TRUE(rig.ending.Wait());
  EXPECT_EQ(rig.ending.err.Text(), rig.dialError.Text());
  EXPECT_EQ(rig.tun->failure, rig.dialError.Text());
  EXPECT_EQ(rig.tun->closes, 1);
}

// The stack's side of a UDP flow.
class FakeTunPackets final : public TunPacketConn {
 public:
  // With acceptsHandler false, the flow cannot install its handler; this is the cannot-deliver
  // case.
  explicit FakeTunPackets(bool acceptsHandler = true) : acceptsHandler_(acceptsHandler) {}
  base::Error WritePacket(Bytes payload, const SocketAddr& source) override {
    std::lock_guard lock(cell.mu);
    replies.emplace_back(std::move(payload), source);
    cell.Notify();
    return {};
  }
  // Dropping the handler on Close lets a test see, through Handler, that the relay was let go.
  base::Error Close() override {
    std::lock_guard lock(cell.mu);
    ++closes;
    handler.reset();
    cell.Notify();
    return {};
  }
  bool SetPacketHandler(std::shared_ptr<PacketHandler> h) override {
    std::lock_guard lock(cell.mu);
    if (acceptsHandler_) handler = std::move(h);
    return acceptsHandler_;
  }
  // Set by the flow after a successful associate. The tests read it only after Open has returned.
  void ReportHandshakeSuccess() override { succeeded = true; }

  // Hands the installed handler to the test, which then plays the application sending datagrams.
  std::shared_ptr<PacketHandler> Handler() {
    std::lock_guard lock(cell.mu);
    return handler;
  }

  Cell cell;
  std::vector<std::pair<Bytes, SocketAddr>> replies;
  std::shared_ptr<PacketHandler> handler;
  int closes = 0;
  bool succeeded = false;

 private:
  bool acceptsHandler_;
};

class FakeAssociation final : public Association {
 public:
  // Blocks until a datagram is delivered or Close is called. A datagram longer than buffer is cut
  // to buffer.size() and the rest is lost: 20000 bytes read into a 16384-byte buffer return 16384.
  base::Result<entry::PacketConn::Datagram> ReadFrom(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(cell.mu);
    cell.changed.wait(lock, [&] { return closed || !inbox.empty(); });
    if (closed) return base::Error("use of closed association");
    auto [payload, from] = std::move(inbox.front());
    inbox.pop_front();
    const auto n = std::min(payload.size(), buffer.size());
    std::copy_n(payload.begin(), n, buffer.begin());
    return entry::PacketConn::Datagram{n, from};
  }
  // Keeps a copy of each outgoing datagram and its destination for the test to check.
  base::Error WriteTo(std::span<const std::uint8_t> payload, const entry::UdpAddr& to) override {
    std::lock_guard lock(cell.mu);
    sent.emplace_back(Bytes(payload.begin(), payload.end()), to);
    cell.Notify();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(cell.mu);
    closed = true;
    cell.Notify();
    return {};
  }
  // Test side: queues a reply datagram from `from`.
  void Deliver(Bytes payload, entry::UdpAddr from) {
    std::lock_guard lock(cell.mu);
    inbox.emplace_back(std::move(payload), from);
    cell.Notify();
  }

  Cell cell;
  std::deque<std::pair<Bytes, entry::UdpAddr>> inbox;
  std::vector<std::pair<Bytes, entry::UdpAddr>> sent;
  bool closed = false;
};

struct UdpRig {
  TaskGroup tasks;
  std::shared_ptr<FakeAssociation> association = std::make_shared<FakeAssociation>();
  base::Error associateError;
  Ending ending;
  std::unique_ptr<SocksHandler> handler;

  explicit UdpRig(std::optional<base::IP> resolver = std::nullopt) {
    Upstreams upstreams;
    // Hands out the association fake, or associateError when it is set.
    upstreams.associate = [this](const base::Context&, int) -> base::Result<std::shared_ptr<Association>> {
      if (associateError) return associateError;
      return std::shared_ptr<Association>(association);
    };
    handler = std::make_unique<SocksHandler>(1080, tasks, upstreams, resolver);
  }
  void Open(const std::shared_ptr<FakeTunPackets>& tun) {
    handler->NewPacketConnectionEx(base::Context::Background(), tun, addr("172.19.0.1", 5353),
                                   addr("198.51.100.1", 53), ending.Callback());
  }
  // Closing the association makes the reply task's pending ReadFrom fail, so that tasks.Wait can
  // return.
  ~UdpRig() {
    [[maybe_unused]] auto ignored = association->Close();
    tasks.Wait();
  }
};

// Open has returned, so success is already reported and the handler installed. Of the four
// datagrams, only the mapped one is expected out, written as IPv4. The missing buffer, port 0 and
// the name-only destination go nowhere, and none of them ends the flow.
TEST(UdpFlow, DatagramsGoOutAndPortZeroIsDropped) {
  UdpRig rig;
  auto tun = std::make_shared<FakeTunPackets>();
  rig.Open(tun);
  EXPECT_TRUE(tun->succeeded);
  auto handler = tun->Handler();
  ASSERT_TRUE(handler);
  handler->NewPacketEx(std::nullopt, addr("198.51.100.1", 53));
  handler->NewPacketEx(Bytes{1}, addr("198.51.100.1", 0));
  handler->NewPacketEx(Bytes{2}, {.name = "example.com", .port = 53});
  handler->NewPacketEx(Bytes{3}, addr("::ffff:198.51.100.1", 53));
  ASSERT_TRUE(rig.association->cell.WaitFor([&] { return !rig.association->sent.empty(); }));
  ASSERT_EQ(rig.association->sent.size(), 1u);
  EXPECT_EQ(rig.association->sent[0].first, Bytes{3});
  EXPECT_EQ(rig.association->sent[0].second.String(), "198.51.100.1:53");
  EXPECT_EQ(rig.ending.Calls(), 0) << "the flow stays up";
  EXPECT_EQ(tun->closes, 0);
}

// Empty replies and replies without a source IP are skipped. The 20000-byte reply is read into a
// buffer of kReplyBufferSize, 16384, so the application gets its first 16384 bytes. Two replies
// arrive in all.
TEST(UdpFlow, RepliesAreCutAndFiltered) {
  UdpRig rig;
  auto tun = std::make_shared<FakeTunPackets>();
  rig.Open(tun);
  const entry::UdpAddr from{base::IP::Parse("198.51.100.1"), 53};
  rig.association->Deliver({}, from);                                     // empty: skipped
  rig.association->Deliver(Bytes{9}, entry::UdpAddr{std::nullopt, 53});  // no source: skipped
  rig.association->Deliver(Bytes(20000, 0x42), from);
  rig.association->Deliver(Bytes{7, 7}, from);
  ASSERT_TRUE(tun->cell.WaitFor([&] { return tun->replies.size() == 2; }));
  EXPECT_EQ(tun->replies[0].first, Bytes(16384, 0x42));
  EXPECT_EQ(tun->replies[0].second.String(), "198.51.100.1:53");
  EXPECT_EQ(tun->replies[1].first, (Bytes{7, 7}));
}

// The association's end makes the reply task's read fail. The flow must then end once with an
// error and close the stack's side once.
TEST(UdpFlow, AssociationEndFinishesOnce) {
  UdpRig rig;
  auto tun = std::make_shared<FakeTunPackets>();
  rig.Open(tun);
  [[maybe_unused]] auto ignored = rig.association->Close();
  ASSERT_TRUE(rig.ending.Wait());
  rig.tasks.Wait();
  EXPECT_TRUE(rig.ending.err);
  EXPECT_EQ(rig.ending.Calls(), 1);
  EXPECT_EQ(tun->closes, 1);
  EXPECT_FALSE(tun->Handler()) << "the flow lets go of the relay";
}

TEST(UdpFlow, FailuresBeforeTheRelay) {
  {
    // A failed associate is reported before Open returns, so the error is read without waiting,
    // and no success is reported.
    UdpRig rig;
    rig.associateError = base::Error("entry: bad upstream port 0");
    auto tun = std::make_shared<FakeTunPackets>();
    rig.Open(tun);
    EXPECT_EQ(rig.ending.err.Text(), "entry: bad upstream port 0");
    EXPECT_EQ(tun->closes, 1);
    EXPECT_FALSE(tun->succeeded);
  }
  {
    UdpRig rig;
    // Here the association comes up but the flow cannot install its handler. The flow ends with
    // kErrCannotDeliver and closes both the stack's side and the association.
    auto tun = std::make_shared<FakeTunPackets>(false);
    rig.Open(tun);
    ASSERT_TRUE(rig.ending.Wait());
    EXPECT_EQ(rig.ending.err.Text(), kErrCannotDeliver);
    EXPECT_EQ(tun->closes, 1);
    EXPECT_TRUE(rig.association->closed);
  }
}

// A DNS message that starts with the query id `id`.
Bytes dnsMessage(std::uint16_t id) { return Bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0}; }

TEST(DnsRedirect, LookupsGoToTheResolverAndAnswersComeFromTheServerAsked) {
  const auto resolver = base::IP::Parse("1.1.1.1");
  struct Case {
    const char* name;
    std::optional<base::IP> resolver;
    SocketAddr destination;
    Bytes payload;
    std::string sentTo;
  } cases[] = {
      {"a resolver on the local network", resolver, addr("192.168.1.1", 53), dnsMessage(7), "1.1.1.1:53"},
      {"the resolver itself", resolver, addr("1.1.1.1", 53), dnsMessage(7), "1.1.1.1:53"},
      {"another port", resolver, addr("192.168.1.1", 5353), dnsMessage(7), "192.168.1.1:5353"},
      {"too short for an id", resolver, addr("192.168.1.1", 53), Bytes{7}, "1.1.1.1:53"},
      {"no resolver", std::nullopt, addr("192.168.1.1", 53), dnsMessage(7), "192.168.1.1:53"},
  };
  for (const auto& c : cases) {
    DnsRedirect dns(c.resolver);
    const auto sent = dns.Outgoing(c.payload, c.destination);
    EXPECT_EQ(sent.String(), c.sentTo) << c.name;
    // The answer shows the application the server it asked, or the resolver when it could not
    // be told apart.
    const auto seen = dns.Incoming(c.payload, sent);
    // The id takes two bytes, so a one-byte payload leaves no query to match, and its answer shows
    // the resolver.
    const bool remembered = c.payload.size() >= 2;
    EXPECT_EQ(seen.String(), remembered ? c.destination.String() : sent.String()) << c.name;
    EXPECT_EQ(DnsRedirect::Stream(c.resolver, c.destination).String(), c.destination.port == 53 && c.resolver ? "1.1.1.1:53" : c.destination.String())
        << c.name;
  }
}

// Answers may come in any order, and each finds its own query. A second answer with the same id
// finds none and shows the resolver. An answer that does not come from the resolver keeps its
// source.
TEST(DnsRedirect, EachAnswerFindsItsQueryAndOnlyOnce) {
  DnsRedirect dns(base::IP::Parse("1.1.1.1"));
  const auto resolver = addr("1.1.1.1", 53);
  (void)dns.Outgoing(dnsMessage(1), addr("192.168.1.1", 53));
  (void)dns.Outgoing(dnsMessage(2), addr("10.0.0.1", 53));
  EXPECT_EQ(dns.Incoming(dnsMessage(2), resolver).String(), "10.0.0.1:53");
  EXPECT_EQ(dns.Incoming(dnsMessage(1), resolver).String(), "192.168.1.1:53");
  EXPECT_EQ(dns.Incoming(dnsMessage(1), resolver).String(), "1.1.1.1:53") << "answered already";
  EXPECT_EQ(dns.Incoming(dnsMessage(3), addr("9.9.9.9", 53)).String(), "9.9.9.9:53") << "not from the resolver";
  // Unanswered queries do not pile up: the oldest are forgotten.
  for (std::uint16_t id = 100; id < 300; ++id) (void)dns.Outgoing(dnsMessage(id), addr("192.168.1.1", 53));
  // Ids 100 to 299 are 200 queries, more than the 64 kept. Only the newest 64, ids 236 to 299, are
  // still remembered, so 100 is forgotten and 299 is found.
  EXPECT_EQ(dns.Incoming(dnsMessage(100), resolver).String(), "1.1.1.1:53");
  EXPECT_EQ(dns.Incoming(dnsMessage(299), resolver).String(), "192.168.1.1:53");
}

// The same redirect through real flows: a UDP lookup goes to the resolver and its answer shows the
// server asked, and a TCP flow to port 53 is dialled to the resolver.
TEST(DnsRedirect, FlowsTakeLookupsToTheResolver) {
  {
    UdpRig rig(base::IP::Parse("1.1.1.1"));
    auto tun = std::make_shared<FakeTunPackets>();
    rig.Open(tun);
    auto handler = tun->Handler();
    ASSERT_TRUE(handler);
    handler->NewPacketEx(dnsMessage(42), addr("192.168.1.1", 53));
    ASSERT_TRUE(rig.association->cell.WaitFor([&] { return !rig.association->sent.empty(); }));
    EXPECT_EQ(rig.association->sent[0].second.String(), "1.1.1.1:53");
    rig.association->Deliver(dnsMessage(42), entry::UdpAddr{base::IP::Parse("1.1.1.1"), 53});
    ASSERT_TRUE(tun->cell.WaitFor([&] { return !tun->replies.empty(); }));
    EXPECT_EQ(tun->replies[0].second.String(), "192.168.1.1:53");
  }
  {
    TcpRig rig(base::IP::Parse("1.1.1.1"));
    rig.Start(addr("192.168.1.1", 53));
    rig.tun->Feed("q");
    ASSERT_TRUE(rig.upstream->cell.WaitFor([&] { return !rig.upstream->written.empty(); }));
    EXPECT_EQ(rig.target, "1.1.1.1:53");
  }
}

#ifdef __linux__
// A real TCP socket as a flow's stream, so that the relay may move bytes inside the system.
class SocketDuplex final : public Duplex {
 public:
  // Owns fd and closes it only when destroyed.
  explicit SocketDuplex(int fd) : fd_(fd) {}
  ~SocketDuplex() override { ::close(fd_); }
  // recv returns 0 at the peer's end, and Read passes that on as the end of the stream.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return base::Error("recv failed");
    return static_cast<std::size_t>(n);
  }
  // A short send counts as a failure, so Write either writes all of data or reports an error.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
      return base::Error("send failed");
    }
    return data.size();
  }
  base::Error CloseWrite() override { return ::shutdown(fd_, SHUT_WR) == 0 ? base::Error() : base::Error("shutdown"); }
  // Shuts the socket down instead of closing it, so fd stays open for a relay still working on
  // NativeSocket. The count tells Closed, and the tests, that Close was called.
  base::Error Close() override {
    ++closes;
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  int NativeSocket() const override { return fd_; }
  bool Closed() const override { return closes.load() > 0; }
  // Atomic because the relay may call Close on its own thread while the test reads the count.
  std::atomic<int> closes{0};

 private:
  const int fd_;
};

// Both ends of a TCP connection on 127.0.0.1.
std::pair<int, int> tcpPair() {
  // The zeroed address has port 0, so bind takes a free port, and getsockname reads it back for
  // connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // connect returns once the kernel has finished the handshake into the backlog, so accept on the
  // same thread does not block.
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // A 10-second receive timeout bounds every recv, so a stalled relay ends receive early and the
  // test fails instead of hanging.
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  for (const int fd : {client, server}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return {client, server};
}

// Reads until `size` bytes have come, the peer has ended, or an error or the timeout stops it. A
// short result then fails the caller's comparison.
std::string receive(int fd, std::size_t size) {
  std::string got;
  char buffer[65536];
  while (got.size() < size) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The application, the stack's side of its flow, the connection through the entry port and
// the entry's side of it, relayed by the handler.
struct SocketRig {
  TaskGroup tasks;
  int application = -1;
  int entry = -1;
  std::shared_ptr<SocketDuplex> tun;
  std::shared_ptr<SocketDuplex> upstream;
  Ending ending;
  std::unique_ptr<SocksHandler> handler;
  std::thread flow;

  // Builds two loopback pairs: application with tun_side, the stack's side of the flow, and
  // up_side with entry_side, the far end of the upstream. The flow starts at once on its own
  // thread, and dialStream hands out upstream.
  SocketRig() {
    const auto [app, tun_side] = tcpPair();
    const auto [up_side, entry_side] = tcpPair();
    application = app;
    entry = entry_side;
    tun = std::make_shared<SocketDuplex>(tun_side);
    upstream = std::make_shared<SocketDuplex>(up_side);
    Upstreams upstreams;
    upstreams.dialStream = [this](const base::Context&, int, std::string_view) -> base::Result<std::shared_ptr<Duplex>> {
      return std::shared_ptr<Duplex>(upstream);
    };
    handler = std::make_unique<SocksHandler>(1080, tasks, upstreams);
    flow = std::thread([this] {
      handler->NewConnectionEx(base::Context::Background(), tun, addr("172.19.0.1", 40000), addr("203.0.113.5", 80),
                               ending.Callback());
    });
  }
  // Shutting down the outer ends lets the relay see the end on both sides, so the flow thread can
  // be joined. The descriptors are closed only after that.
  ~SocketRig() {
    ::shutdown(application, SHUT_RDWR);
    ::shutdown(entry, SHUT_RDWR);
    if (flow.joinable()) flow.join();
    tasks.Wait();
    ::close(application);
    ::close(entry);
  }
};

TEST(SplicedFlow, CarriesBothWaysHalfClosesAndEndsWithTheUpstream) {
  SocketRig rig;
  // 3 << 20 is 3145728 bytes. They are sent from another thread, because send would block once the
  // socket buffers fill while this thread is not yet reading.
  const std::string request(3 << 20, 'q');
  std::thread sender([&] { ::send(rig.application, request.data(), request.size(), MSG_NOSIGNAL); });
  EXPECT_EQ(receive(rig.entry, request.size()), request);
  sender.join();

  // The application is done sending: the upstream reads the end, and its reply still arrives.
  ::shutdown(rig.application, SHUT_WR);
  char byte = 0;
  // The application's half-close must reach the entry as the end of the stream, a recv of 0.
  EXPECT_EQ(::recv(rig.entry, &byte, 1, 0), 0);
  ::send(rig.entry, "reply", 5, MSG_NOSIGNAL);
  EXPECT_EQ(receive(rig.application, 5), "reply");
  // The half-close alone must not end the flow.
  EXPECT_EQ(rig.ending.Calls(), 0);

  // The upstream's end ends the flow cleanly.
  ::shutdown(rig.entry, SHUT_WR);
  EXPECT_EQ(::recv(rig.application, &byte, 1, 0), 0);
  ASSERT_TRUE(rig.ending.Wait());
  EXPECT_FALSE(rig.ending.err) << rig.ending.err.Text();
  rig.flow.join();
  rig.tasks.Wait();
  // After the join and the wait the flow is over, so the counts are final: one end and one Close
  // of each side.
  EXPECT_EQ(rig.ending.Calls(), 1);
  EXPECT_EQ(rig.tun->closes, 1);
  EXPECT_EQ(rig.upstream->closes, 1);
}

// The stack closing the application's side ends the flow, also when the upstream is idle.
TEST(SplicedFlow, ClosingTheApplicationsSideEndsTheFlow) {
  SocketRig rig;
  ::send(rig.application, "x", 1, MSG_NOSIGNAL);
  EXPECT_EQ(receive(rig.entry, 1), "x");
  // Close only shuts tun_side down. The relay must notice that and end the flow with an error,
  // although the upstream sends nothing.
  [[maybe_unused]] auto ignored = rig.tun->Close();
  ASSERT_TRUE(rig.ending.Wait());
  EXPECT_TRUE(rig.ending.err);
  char byte = 0;
  EXPECT_EQ(::recv(rig.entry, &byte, 1, 0), 0) << "the upstream is ended too";
}

TEST(SplicedFlow, AResetApplicationEndsTheFlowWithAnError) {
  SocketRig rig;
  ::send(rig.application, "x", 1, MSG_NOSIGNAL);
  EXPECT_EQ(receive(rig.entry, 1), "x");
  // SO_LINGER on with a zero time makes close reset the connection instead of ending it.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(rig.application, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(rig.application);
  rig.application = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // for the rig to close
  // The reset must end the flow with an error and end the upstream as well.
  ASSERT_TRUE(rig.ending.Wait());
  EXPECT_TRUE(rig.ending.err);
  char byte = 0;
  EXPECT_EQ(::recv(rig.entry, &byte, 1, 0), 0) << "the upstream is ended too";
}
#endif

}  // namespace
}  // namespace brae::tunfwd
