#include "app/quit.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/server.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

using namespace std::chrono_literals;

// A control server whose quit only counts; the quit route needs no application record.
struct QuitServer {
  std::atomic<int> quits{0};
  ControlServer server{nullptr, [this] { ++quits; }};
  int port = 0;

  QuitServer() {
    const auto bound = server.Listen("127.0.0.1", 0);
    EXPECT_TRUE(bound.ok()) << bound.error().Text();
    port = bound.value_or(0);
    server.Serve();
  }
  ~QuitServer() { EXPECT_TRUE(server.Shutdown(5s)); }
};

TEST(Quit, TheAnswerNamesThisProcessAndStartsTheShutdownOnce) {
  QuitServer running;
  const auto asked = askToQuit("127.0.0.1", running.port);
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  ASSERT_TRUE(asked->has_value());
  EXPECT_EQ(**asked, platform::ProcessID());
  EXPECT_EQ(running.quits.load(), 1);
}

TEST(Quit, OnlyAJsonPostFromThisComputerQuits) {
  QuitServer running;
  httplib::Client client("127.0.0.1", running.port);
  struct Case {
    const char* name;
    std::string method;
    httplib::Headers headers;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", {}, ""},
      {"form post of a web page", "POST", {}, "text/plain"},
      {"another site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, "application/json"},
      {"another origin", "POST", {{"Origin", "http://quit.example"}}, "application/json"},
      {"a name that is not this computer", "POST", {{"Host", "quit.example"}}, "application/json"},
  };
  for (const auto& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = "/api/quit";
    request.headers = c.headers;
    if (c.method == "POST") {
      request.body = "{}";
      request.set_header("Content-Type", c.content_type);
    }
    const auto answer = client.send(request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 403) << c.name;
  }
  EXPECT_EQ(running.quits.load(), 0);
}

TEST(Quit, NothingListeningIsNothingRunning) {
  int port = 0;
  {
    QuitServer gone;
    port = gone.port;
  }
  const auto asked = askToQuit("127.0.0.1", port);
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  EXPECT_FALSE(asked->has_value());
  const auto quit = quitRunning("127.0.0.1", port, 1s);
  ASSERT_TRUE(quit.ok()) << quit.error().Text();
  EXPECT_FALSE(*quit);
}

TEST(Quit, SomethingElseOnThePortIsAnError) {
  httplib::Server other;
  other.Post("/api/quit", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The socket listens already: the request waits in its backlog until the loop accepts it.
  std::thread serving([&] { other.listen_after_bind(); });
  const auto asked = askToQuit("127.0.0.1", port);
  EXPECT_FALSE(asked.ok());
  other.stop();
  serving.join();
}

// This process does not end, so the wait gives up after its patience with an error.
TEST(Quit, AnInstanceThatDoesNotEndIsAnError) {
  QuitServer running;
  const auto quit = quitRunning("127.0.0.1", running.port, 200ms);
  ASSERT_FALSE(quit.ok());
  EXPECT_NE(quit.error().Text().find("still runs"), std::string::npos) << quit.error().Text();
}

}  // namespace
}  // namespace brae::app
