#include "client/detour.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace brae::client {
namespace {

using namespace std::chrono_literals;

// A transport that answers from a script and remembers what it was asked.
class ScriptedTransport : public httpc::Transport {
 public:
  enum class Outcome { kOk, kFailBeforeSending, kFailAfterSending };
  explicit ScriptedTransport(Outcome outcome) : outcome_(outcome) {}

  base::Result<httpc::Response> RoundTrip(const httpc::Request& request, httpc::Duration,
                                          const base::Context&) override {
    calls.push_back(request.method + " " + request.url);
    switch (outcome_.load()) {
      case Outcome::kOk:
        return httpc::Response{.status = 200, .body = "ok"};
      case Outcome::kFailBeforeSending:
        return base::Error("connection refused");
      case Outcome::kFailAfterSending:
        return base::Error::Wrap("connection reset by peer", httpc::ErrRequestSent);
    }
    return base::Error("unreachable");
  }
  void Set(Outcome outcome) { outcome_ = outcome; }

  std::vector<std::string> calls;

 private:
  std::atomic<Outcome> outcome_;
};

using Outcome = ScriptedTransport::Outcome;

class DetourTest : public ::testing::Test {
 protected:
  detour Make(detour::Hooks hooks) {
    return detour(direct_, std::move(hooks),
                  [this](int port) {
                    line_ports_.push_back(port);
                    return line_;
                  },
                  [this] { return now_; });
  }
  base::Result<httpc::Response> Send(detour& d, std::string method = "GET", std::string url = kURL,
                                     const base::Context& ctx = base::Context::Background()) {
    return d.RoundTrip(httpc::Request{.method = std::move(method), .url = std::move(url)}, 20s, ctx);
  }

  static constexpr const char* kURL = "https://api.example.test:8443/v1/me";
  std::shared_ptr<ScriptedTransport> direct_ = std::make_shared<ScriptedTransport>(Outcome::kFailBeforeSending);
  std::shared_ptr<ScriptedTransport> line_ = std::make_shared<ScriptedTransport>(Outcome::kOk);
  std::vector<int> line_ports_;
  detour::Clock::time_point now_{};
};

TEST_F(DetourTest, ThroughTheTunnelWhenDirectFailsThenTunnelFirstFor90Seconds) {
  detour d = Make({.port = [] { return 19100; }});
  ASSERT_TRUE(Send(d).ok());
  EXPECT_EQ(direct_->calls.size(), 1u);
  EXPECT_EQ(line_->calls.size(), 1u);
  EXPECT_EQ(line_ports_, std::vector<int>{19100});
  EXPECT_TRUE(d.closed("api.example.test:8443"));
  EXPECT_FALSE(d.closed("api.example.test"));  // the mark is per host and port

  now_ += 89s;
  ASSERT_TRUE(Send(d).ok());
  EXPECT_EQ(direct_->calls.size(), 1u) << "a closed host goes through the line first";
  EXPECT_EQ(line_->calls.size(), 2u);

  now_ += 2s;  // 91 s after the detour, the direct path gets its chance again
  direct_->Set(Outcome::kOk);
  ASSERT_TRUE(Send(d).ok());
  EXPECT_EQ(direct_->calls.size(), 2u);
  EXPECT_EQ(line_->calls.size(), 2u);
}

TEST_F(DetourTest, AFailingLineIsReportedAndTheDirectPathTriedAgain) {
  std::vector<int> failed;
  detour d = Make({.port = [] { return 19100; }, .failed = [&](int port) { failed.push_back(port); }});
  ASSERT_TRUE(Send(d).ok());  // marks the host
  line_->Set(Outcome::kFailBeforeSending);
  direct_->Set(Outcome::kOk);
  ASSERT_TRUE(Send(d).ok());
  EXPECT_EQ(failed, std::vector<int>{19100});
  EXPECT_FALSE(d.closed("api.example.test:8443"));
}

TEST_F(DetourTest, WhatIsNeverRepeated) {
  struct Case {
    std::string name;
    std::string method;
    Outcome direct;
    bool cancelled;
    bool repeated;
  };
  const Case cases[] = {
      {"GET after sending", "GET", Outcome::kFailAfterSending, false, true},
      {"HEAD after sending", "HEAD", Outcome::kFailAfterSending, false, true},
      {"POST before sending", "POST", Outcome::kFailBeforeSending, false, true},
      {"POST after sending", "POST", Outcome::kFailAfterSending, false, false},
      {"cancelled GET", "GET", Outcome::kFailBeforeSending, true, false},
  };
  for (const Case& c : cases) {
    direct_->Set(c.direct);
    line_->calls.clear();
    detour d = Make({.port = [] { return 19100; }});
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    if (c.cancelled) cancel();
    const auto result = Send(d, c.method, kURL, ctx);
    EXPECT_EQ(result.ok(), c.repeated) << c.name;
    EXPECT_EQ(line_->calls.size(), c.repeated ? 1u : 0u) << c.name;
  }
}

TEST_F(DetourTest, WithoutATunnelTheServiceLineIsAskedAndFailuresReturnTheDirectError) {
  int asked = 0;
  int service_port = 0;
  detour d = Make({.port = [] { return 0; }, .service = [&](const base::Context&) {
                     ++asked;
                     return service_port;
                   }});
  const auto no_line = Send(d);
  ASSERT_FALSE(no_line.ok());
  EXPECT_EQ(no_line.error().Text(), "connection refused");
  EXPECT_EQ(asked, 1);

  service_port = 19150;
  line_->Set(Outcome::kFailAfterSending);
  const auto both_fail = Send(d);
  ASSERT_FALSE(both_fail.ok());
  EXPECT_EQ(both_fail.error().Text(), "connection refused") << "the direct error is the one returned";

  line_->Set(Outcome::kOk);
  ASSERT_TRUE(Send(d).ok());
  EXPECT_EQ(line_ports_.back(), 19150);
}

TEST_F(DetourTest, TheMarksAreCappedAt64Hosts) {
  detour d = Make({.port = [] { return 19100; }});
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Send(d, "GET", "https://h" + std::to_string(i) + ".test/").ok());
  EXPECT_TRUE(d.closed("h0.test"));
  EXPECT_TRUE(d.closed("h63.test"));
  ASSERT_TRUE(Send(d, "GET", "https://h64.test/").ok());
  EXPECT_FALSE(d.closed("h0.test")) << "a full map is replaced by an empty one";
  EXPECT_TRUE(d.closed("h64.test"));
}

}  // namespace
}  // namespace brae::client
