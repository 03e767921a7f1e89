#include "httpc/httpc.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace brae::httpc {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server for the tests, on a free port.
class TestServer {
 public:
  TestServer() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("X-Name"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hello");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      release_.wait();
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the loop would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    released_.set_value();
    server_.stop();
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
  int port_ = 0;
  std::jthread thread_;
};

TEST(Httpc, GetPostAndTheResponse) {
  TestServer server;
  const Client client(NewTransport(), 10s);
  const auto background = base::Context::Background();

  const auto hello = client.Do({.url = server.URL("/hello"), .headers = {{"X-Name", "brae"}}}, background);
  ASSERT_TRUE(hello.ok()) << hello.error().Text();
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->statusText, "200 OK");
  EXPECT_EQ(hello->body, "hello brae");
  EXPECT_EQ(hello->Header("content-type"), "text/plain");
  EXPECT_EQ(hello->remoteAddress, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_GT(hello->timings.total.count(), 0);
  EXPECT_GE(hello->timings.firstByte, hello->timings.connect);

  const auto echo = client.Do({.method = "POST",
                               .url = server.URL("/echo"),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"a":1})"},
                              background);
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(echo->body, R"({"a":1})");
}

TEST(Httpc, RedirectsAreNotFollowedAndBodiesAreLimited) {
  TestServer server;
  const Client client(NewTransport(), 10s);
  const auto moved = client.Get(server.URL("/moved"), base::Context::Background());
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("Location"), "/hello");

  const auto big = client.Do({.url = server.URL("/big"), .bodyLimit = 1000}, base::Context::Background());
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_EQ(big->body.size(), 1000u);
  EXPECT_TRUE(big->truncated);
}

TEST(Httpc, FailuresSayWhy) {
  TestServer server;
  // A port that was free a moment ago: nothing listens there.
  const int closed = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  const auto refused = Client(NewTransport(), 10s).Get("http://127.0.0.1:" + std::to_string(closed) + "/",
                                                       base::Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
  EXPECT_FALSE(base::Is(refused.error(), ErrRequestSent));

  const auto slow = Client(NewTransport(), 200ms).Get(server.URL("/hang"), base::Context::Background());
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().Text().find("timeout"), std::string::npos) << slow.error().Text();
  EXPECT_TRUE(slow.error().Text().starts_with("httpc: GET \"http://127.0.0.1:")) << slow.error().Text();
  EXPECT_TRUE(base::Is(slow.error(), ErrRequestSent)) << "the server had the request when time ran out";
}

TEST(Httpc, CancellingTheContextEndsTheRequest) {
  TestServer server;
  const Client client(NewTransport(), 0s);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&] { return client.Get(server.URL("/hang"), ctx); });
  cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  const auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Text();

  // The transport goes on serving after a cancellation.
  EXPECT_TRUE(client.Get(server.URL("/hello"), base::Context::Background()).ok());
}

TEST(Httpc, ManyRequestsAtOnce) {
  TestServer server;
  const Client client(NewTransport(), 20s);
  std::vector<std::future<base::Result<Response>>> requests;
  for (int i = 0; i < 24; ++i) {
    requests.push_back(std::async(std::launch::async, [&, i] {
      return client.Do({.url = server.URL("/hello"), .headers = {{"X-Name", std::to_string(i)}}},
                       base::Context::Background());
    }));
  }
  for (int i = 0; i < 24; ++i) {
    const auto response = requests[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, "hello " + std::to_string(i));
  }
}

// A SOCKS5 proxy that serves one CONNECT and remembers the host name it was asked for.
class OneShotSocks {
 public:
  explicit OneShotSocks(int target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    socklen_t size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this, target_port] { Serve(target_port); });
  }
  ~OneShotSocks() { ::close(listener_); }
  int port() const { return port_; }
  std::string AskedHost() {
    thread_.join();
    return asked_;
  }

 private:
  static bool ReadFull(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
      const auto got = ::read(fd, out, size);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static void Copy(int from, int to) {
    char buffer[4096];
    while (true) {
      const auto got = ::read(from, buffer, sizeof(buffer));
      if (got <= 0 || ::write(to, buffer, static_cast<std::size_t>(got)) != got) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void Serve(int target_port) {
    const int client = ::accept(listener_, nullptr, nullptr);
    unsigned char greeting[2];
    unsigned char methods[255];
    ReadFull(client, greeting, 2);
    ReadFull(client, methods, greeting[1]);
    ::write(client, "\x05\x00", 2);
    unsigned char head[5];  // version, command, reserved, address type, name length
    ReadFull(client, head, 5);
    std::string host(head[4], '\0');
    ReadFull(client, host.data(), host.size());
    unsigned char port[2];
    ReadFull(client, port, 2);
    asked_ = host;

    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(target_port));
    ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    ::write(client, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
    // Relay both ways until either side closes.
    std::jthread up([client, upstream] { Copy(client, upstream); });
    Copy(upstream, client);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
    up.join();
    ::close(upstream);
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::string asked_;
  std::jthread thread_;
};

TEST(Httpc, SocksTransportLetsTheProxyResolveNames) {
  TestServer server;
  OneShotSocks socks(server.port());
  const Client client(NewSocksTransport(socks.port(), {.keepAlive = false}), 10s);
  const auto hello = client.Do({.url = "http://node.example.test:" + std::to_string(server.port()) + "/hello",
                                .headers = {{"X-Name", "via"}, {"Connection", "close"}}},
                               base::Context::Background());
  ASSERT_TRUE(hello.ok()) << hello.error().Text();
  EXPECT_EQ(hello->body, "hello via");
  EXPECT_EQ(socks.AskedHost(), "node.example.test");
  EXPECT_EQ(hello->remoteAddress, "127.0.0.1:" + std::to_string(socks.port()));
}

}  // namespace
}  // namespace brae::httpc
