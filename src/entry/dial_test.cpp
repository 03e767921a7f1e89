#include "entry/dial.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "entry/fake_upstream.h"
#include "entry/listener.h"

namespace brae::entry {
namespace {

using namespace testing;  // NOLINT: the package's test peers
using base::Context;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

int closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

bool contains(const base::Error& err, const std::string& part) {
  return err.Text().find(part) != std::string::npos;
}

TEST(DialStreamTest, ConnectsThroughTheListener) {
  FakeUpstream upstream;
  auto listener = std::move(Listener::Listen(0)).value();
  ASSERT_TRUE(listener->SetUpstream(upstream.Port()).ok());

  auto stream = DialStream(Context::Background(), listener->Port(), "example.com:https");
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  ASSERT_EQ(upstream.Requests().size(), 1U);
  EXPECT_EQ(upstream.Requests()[0], join({{5, 1, 0}, nameAddress("example.com", 443)}));

  const Bytes sent = text("through both hops");
  ASSERT_TRUE(stream->Write(sent).ok());
  Bytes got(sent.size());
  std::size_t filled = 0;
  while (filled < got.size()) {
    auto n = stream->Read(std::span(got).subspan(filled));
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_GT(*n, 0U);
    filled += *n;
  }
  EXPECT_EQ(got, sent);

  ASSERT_TRUE(stream->CloseWrite().ok());
  Bytes rest(16);
  auto end = stream->Read(rest);
  ASSERT_TRUE(end.ok()) << end.error().Text();
  EXPECT_EQ(*end, 0U);
  EXPECT_TRUE(stream->Close().ok());
}

TEST(DialStreamTest, Failures) {
  struct Case {
    std::string name;
    std::optional<UpstreamOptions> upstream;  // none: nothing listens
    std::string target;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"no-auth rejected", UpstreamOptions{.method = 0xFF}, "a.example:80",
       "entry: no-auth rejected"},
      {"connect rejected", UpstreamOptions{.reply = 0x05}, "a.example:80",
       "entry: connect rejected: 5"},
      {"bound name", UpstreamOptions{.bindType = 0x03}, "a.example:80",
       "entry: unexpected bind type 3"},
      {"nothing listens", std::nullopt, "a.example:80", "connection refused"},
      {"no port", UpstreamOptions{}, "localhost", "address localhost: missing port in address"},
      {"unknown service", UpstreamOptions{}, "a.example:nosuch", "lookup tcp/nosuch: unknown port"},
      {"host too long", UpstreamOptions{}, std::string(256, 'h') + ":80", "entry: host too long"},
  };
  for (const Case& c : cases) {
    std::optional<FakeUpstream> upstream;
    if (c.upstream) upstream.emplace(*c.upstream);
    const auto got =
        DialStream(Context::Background(), upstream ? upstream->Port() : closedPort(), c.target);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(contains(got.error(), c.error)) << c.name << ": " << got.error().Text();
  }
}

TEST(DialStreamTest, TheContextBoundsTheExchange) {
  FakeUpstream silent({.silent = true});

  auto timed = Context::WithTimeout(Context::Background(), 200ms);
  const auto late = DialStream(timed.context, silent.Port(), "a.example:80");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(contains(late.error(), "i/o timeout")) << late.error().Text();

  auto canceled = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    canceled.cancel();
  });
  const auto stopped = DialStream(canceled.context, silent.Port(), "a.example:80");
  canceller.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().Text();

  const auto already = DialStream(canceled.context, silent.Port(), "a.example:80");
  ASSERT_FALSE(already.ok());
  EXPECT_TRUE(base::Is(already.error(), base::ErrCanceled)) << already.error().Text();
}

TEST(StreamTest, DeadlinesAndClose) {
  FakeUpstream upstream;
  auto stream =
      std::move(DialStream(Context::Background(), upstream.Port(), "a.example:80")).value();
  Bytes buffer(8);

  ASSERT_TRUE(stream.SetReadDeadline(std::chrono::steady_clock::now() + 100ms).ok());
  const auto late = stream.Read(buffer);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(contains(late.error(), "i/o timeout")) << late.error().Text();

  // Clearing the deadline makes reads wait again; Close from another thread ends them.
  ASSERT_TRUE(stream.SetReadDeadline(std::nullopt).ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(stream.Close().ok());
  });
  const auto cut = stream.Read(buffer);
  closer.join();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(contains(cut.error(), "use of closed network connection")) << cut.error().Text();
  EXPECT_FALSE(stream.Write(buffer).ok());
  EXPECT_FALSE(stream.Close().ok());
}

TEST(AssociateForTest, Failures) {
  struct Case {
    std::string name;
    std::optional<UpstreamOptions> upstream;
    int port;  // used when there is no upstream
    std::string error;
  };
  const Case cases[] = {
      {"port 0", std::nullopt, 0, "entry: bad upstream port 0"},
      {"port 65536", std::nullopt, 65536, "entry: bad upstream port 65536"},
      {"no-auth rejected", UpstreamOptions{.method = 0xFF}, 0, "entry: upstream rejected no-auth"},
      {"refused", UpstreamOptions{.reply = 0x01}, 0, "entry: upstream udp associate rejected: 1"},
      {"bound name", UpstreamOptions{.bindType = 0x03}, 0, "entry: unexpected bind type 3"},
      {"nothing listens", std::nullopt, closedPort(), "connection refused"},
  };
  for (const Case& c : cases) {
    std::optional<FakeUpstream> upstream;
    if (c.upstream) upstream.emplace(*c.upstream);
    const auto got = AssociateFor(Context::Background(), upstream ? upstream->Port() : c.port);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(contains(got.error(), c.error)) << c.name << ": " << got.error().Text();
  }
}

TEST(AssociateForTest, CarriesDatagramsWhereverTheRelayIsAnnounced) {
  for (const bool unspecified : {false, true}) {
    SCOPED_TRACE(unspecified ? "relay announced as 0.0.0.0" : "relay announced as 127.0.0.1");
    FakeUpstream upstream({.announceUnspecified = unspecified});
    auto conn = AssociateFor(Context::Background(), upstream.Port());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ(conn->LocalAddr().ip->String(), "127.0.0.1");
    EXPECT_GT(conn->LocalAddr().port, 0);

    const UdpAddr to{base::IP::Parse("1.2.3.4"), 53};
    const Bytes ping = text("ping");
    auto sent = conn->WriteTo(ping, to);
    ASSERT_TRUE(sent.ok()) << sent.error().Text();
    EXPECT_EQ(*sent, ping.size());

    Bytes buffer(2048);
    auto got = conn->ReadFrom(buffer);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)), ping);
    EXPECT_EQ(got->from, to);
    ASSERT_EQ(upstream.Datagrams().size(), 1U);
    EXPECT_EQ(upstream.Datagrams()[0].first, join({{0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, ping}));

    const auto named = conn->WriteTo(ping, UdpAddr{std::nullopt, 53});
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().Text(), "entry: udp destination is not an ip");

    EXPECT_TRUE(conn->Close().ok());
    EXPECT_TRUE(eventually([&] { return upstream.ControlsEnded() == 1; }));
  }
}

TEST(PacketConnTest, DeadlinesAndClose) {
  FakeUpstream upstream;
  auto conn = std::move(AssociateFor(Context::Background(), upstream.Port())).value();
  Bytes buffer(64);

  ASSERT_TRUE(conn.SetDeadline(std::chrono::steady_clock::now() - 1s).ok());
  const auto past = conn.WriteTo(text("x"), {base::IP::Parse("1.2.3.4"), 1});
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(contains(past.error(), "i/o timeout")) << past.error().Text();

  ASSERT_TRUE(conn.SetDeadline(std::chrono::steady_clock::now() + 100ms).ok());
  const auto late = conn.ReadFrom(buffer);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(contains(late.error(), "i/o timeout")) << late.error().Text();

  ASSERT_TRUE(conn.SetDeadline(std::nullopt).ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(conn.Close().ok());
  });
  const auto cut = conn.ReadFrom(buffer);
  closer.join();
  EXPECT_FALSE(cut.ok());
  EXPECT_FALSE(conn.ReadFrom(buffer).ok());
}

}  // namespace
}  // namespace brae::entry
