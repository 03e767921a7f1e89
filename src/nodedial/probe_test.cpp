#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/timer.h"
#include "nodedial/probe.h"
#include "nodedial/probe_internal.h"
#include "nodedial/test_socks.h"

namespace brae::nodedial {
namespace {

using namespace std::chrono_literals;
using testing::SocksReply;
using testing::SocksServer;

TEST(ParseProbeURLTest, Table) {
  struct Case {
    std::string url, host, path;
    int port;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"http://h.example:8080/x?y=1", "h.example", "/x?y=1", 8080, ""},
      {"http://h.example/x?y=1", "h.example", "/x?y=1", 80, ""},
      {"h.example", "h.example", "/", 443, ""},
      {"https://h.example/a/b", "h.example", "/a/b", 443, ""},
      {"http://h.example:abc/", "h.example", "/", 80, ""},
      {"http://[::1]:81/", "::1", "/", 81, ""},
      {"http://127.0.0.1:19790/generate_204", "127.0.0.1", "/generate_204", 19790, ""},
      {"http:///x", "", "", 0, "empty probe host"},
      {"", "", "", 0, "empty probe host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseProbeURL(c.url);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ProbeTargetsTest, DefaultGetsTwoMorePlainHTTPTargets) {
  EXPECT_EQ(probeTargets("http://127.0.0.1:1/x"), std::vector<std::string>{"http://127.0.0.1:1/x"});
  const auto targets = probeTargets(kDefaultProbeURL);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], kDefaultProbeURL);
  EXPECT_TRUE(targets[1].starts_with("http://") && targets[1].ends_with("/generate_204"));
  EXPECT_TRUE(targets[2].starts_with("http://") && targets[2].ends_with("/hotspot-detect.html"));
}

TEST(ProbeOnceTest, RequestOnTheWire) {
  auto server = SocksServer::Must();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(probeOnce(base::Context::Background(), server->Port(), "http://127.0.0.1:8080/x?y=1").ok());
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].atyp, 3) << "an IP literal still goes as a domain name";
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[0].port, 8080);
  EXPECT_EQ(requests[0].http,
            "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: brae/0.1\r\nConnection: close\r\n\r\n");
}

TEST(ProbeOnceTest, MisbehavingServers) {
  struct Case {
    std::string name;
    SocksReply reply;
    std::string greeting;
    std::string want;  // exact, "~x" when the text must contain x, empty for success
  };
  const std::string tls = {0x16, 0x03, 0x01, 0x00, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::vector<Case> cases = {
      {"204", {}, {5, 0}, ""},
      {"503 still counts", {.http = "HTTP/1.1 503 Service Unavailable\r\n\r\n"}, {5, 0}, ""},
      {"domain bound address", {.atyp = 3}, {5, 0}, ""},
      {"ipv6 bound address", {.atyp = 4}, {5, 0}, ""},
      {"greeting rejected", {}, {5, static_cast<char>(0xff)}, "socks greeting rejected: [5 255]"},
      {"connect refused by proxy", {.code = 5}, {5, 0}, "socks connect failed with code 5"},
      {"unknown address type", {.atyp = 9}, {5, 0}, "socks reply with unknown address type 9"},
      {"tls record", {.http = tls}, {5, 0}, "non-HTTP reply: \"\\x16\\x03\\x01\\x00\\x05\\x02\\x00\\x00\\x01\\x00\\x00\\x00\""},
      {"short reply", {.http = "HTTP/1"}, {5, 0}, "~EOF"},
      {"closed after greeting", {.closeAfterGreeting = true}, {5, 0}, "~EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = SocksServer::Must(c.reply, c.greeting);
    ASSERT_NE(server, nullptr);
    const base::Error err = probeOnce(base::Context::Background(), server->Port(), "http://127.0.0.1/");
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else if (c.want.starts_with("~")) {
      EXPECT_NE(err.Text().find(c.want.substr(1)), std::string::npos) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

TEST(ProbeOnceTest, RefusedPortAndDeadline) {
  int closedPort = 0;
  {
    auto l = Listener::Listen(0);
    ASSERT_TRUE(l.ok());
    closedPort = l->Port();
  }
  const base::Error refused = probeOnce(base::Context::Background(), closedPort, "http://127.0.0.1/");
  EXPECT_NE(refused.Text().find("connection refused"), std::string::npos) << refused.Text();

  // A proxy that never answers CONNECT: the probe ends at the context's deadline with the
  // deadline's error. The process's one timer thread is kept busy from before the deadline
  // until the probe has returned, so the timer that cancels the context cannot end the probe:
  // the probe must notice the deadline itself.
  auto server = SocksServer::Must({.hang = true});
  ASSERT_NE(server, nullptr);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  const auto deadline = *ctx.Deadline();
  std::promise<void> returned;
  auto busy = base::AfterFunc(100ms, [done = returned.get_future().share()] { done.wait_for(20s); });
  const base::Error hung = probeOnce(ctx, server->Port(), "http://127.0.0.1/");
  const auto end = base::Context::Clock::now();
  returned.set_value();
  busy.Stop();
  EXPECT_TRUE(base::Is(hung, base::ErrDeadlineExceeded)) << hung.Text();
  EXPECT_EQ(hung.Text(), "read tcp: context deadline exceeded");
  EXPECT_GE(end, deadline);
  cancel();
}

TEST(ProbeOnceTest, HostLengthLimit) {
  auto server = SocksServer::Must();
  ASSERT_NE(server, nullptr);
  const std::string fits(255, 'a');
  EXPECT_TRUE(probeOnce(base::Context::Background(), server->Port(), "http://" + fits + "/").ok());
  const base::Error tooLong =
      probeOnce(base::Context::Background(), server->Port(), "http://" + fits + "a/");
  EXPECT_EQ(tooLong.Text(), "nodedial: probe host is 256 bytes, longer than the 255 a socks request allows");
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(ProbeThroughTest, OneTargetFailureIsTheResult) {
  auto server = SocksServer::Must({.code = 4});
  ASSERT_NE(server, nullptr);
  const base::Error err =
      ProbeThrough(base::Context::Background(), server->Port(), "http://127.0.0.1:19790/generate_204");
  EXPECT_EQ(err.Text(), "socks connect failed with code 4");
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(ProbeThroughTest, Success) {
  auto server = SocksServer::Must();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(ProbeThrough(base::Context::Background(), server->Port(), "http://127.0.0.1/").ok());
}

// Attempts that block until released or cancelled, and record what happened.
class Script {
 public:
  struct Step {
    bool hang = false;  // wait for cancellation (or release)
    int value = 0;
    base::Error err;
  };
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

  ProbeFunc Func(const std::vector<std::string>& targets) {
    return [self = shared(), targets](const base::Context& ctx, const std::string& target)
               -> base::Result<int> {
      const auto index = static_cast<std::size_t>(
          std::find(targets.begin(), targets.end(), target) - targets.begin());
      const Step step = self->steps_.at(index);
      self->mark(self->launched_, index);
      if (step.hang) {
        ctx.WaitFor(30s);
        if (ctx.Done()) self->mark(self->cancelled_, index);
        return ctx.Done() ? ctx.Err() : base::Error("released");
      }
      if (step.err) return step.err;
      return step.value;
    };
  }
  std::vector<std::size_t> Launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }
  // Waits (bounded) until `n` attempts have seen their cancellation.
  bool WaitCancelled(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return cancelled_.size() >= n; });
  }
  std::shared_ptr<Script> shared() { return self_; }
  static std::shared_ptr<Script> Make(std::vector<Step> steps) {
    auto s = std::make_shared<Script>(std::move(steps));
    s->self_ = s;
    return s;
  }
  void Drop() { self_.reset(); }

 private:
  void mark(std::vector<std::size_t>& list, std::size_t index) {
    std::lock_guard lock(mu_);
    list.push_back(index);
    cv_.notify_all();
  }
  const std::vector<Step> steps_;
  std::shared_ptr<Script> self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> launched_;   // guarded by mu_
  std::vector<std::size_t> cancelled_;  // guarded by mu_
};

const std::vector<std::string> kTargets = {"a", "b", "c"};

TEST(HedgedProbeTest, EmptyTargetList) {
  auto got = HedgedProbe(base::Context::Background(), {}, 1ms, nullptr);
  EXPECT_EQ(got.error().Text(), "nodedial: no probe target");
}

TEST(HedgedProbeTest, SlowTargetsAreHedgedAndTheRestCancelled) {
  auto script = Script::Make({{.hang = true}, {.hang = true}, {.value = 42}});
  auto got = HedgedProbe(base::Context::Background(), kTargets, 20ms, script->Func(kTargets));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 42);
  auto launched = script->Launched();
  std::sort(launched.begin(), launched.end());
  EXPECT_EQ(launched, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(script->WaitCancelled(2)) << "running attempts are cancelled on return";
  script->Drop();
}

TEST(HedgedProbeTest, FailureLaunchesTheNextAtOnce) {
  // A delay far beyond the test: only failures can launch later targets.
  auto script = Script::Make({{.err = base::Error("first")}, {.value = 7}, {.value = 9}});
  auto got = HedgedProbe(base::Context::Background(), kTargets, 1h, script->Func(kTargets));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(script->Launched(), (std::vector<std::size_t>{0, 1}));
  script->Drop();
}

TEST(HedgedProbeTest, FirstTargetErrorWinsWhenAllFail) {
  auto script = Script::Make(
      {{.err = base::Error("first")}, {.err = base::Error("second")}, {.err = base::Error("third")}});
  auto got = HedgedProbe(base::Context::Background(), kTargets, 1h, script->Func(kTargets));
  EXPECT_EQ(got.error().Text(), "first");
  script->Drop();
}

TEST(HedgedProbeTest, LaterErrorStandsWhenTheFirstIsStillRunning) {
  // The first target runs until the context's deadline and then fails with the deadline's
  // error, as a probe whose socket has that deadline does; the second (launched after the
  // hedging delay) and the third fail at once. From the third's launch until the hedge has
  // returned, the process's one timer thread is kept busy, so the context is not cancelled yet
  // when the first attempt's answer arrives: the hedge must see by itself that the context
  // ended. Blocking the timer from that launch (not from a fixed moment) keeps a slow machine
  // from blocking it before the hedge has launched everything.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 2s);
  const auto deadline = *ctx.Deadline();
  std::promise<void> returned;
  struct Launched {
    std::mutex mu;
    std::condition_variable cv;
    bool third = false;                // guarded by mu
    std::optional<base::Timer> busy;  // guarded by mu
  };
  const auto launched = std::make_shared<Launched>();
  const ProbeFunc probe = [launched, deadline, done = returned.get_future().share()](
                              const base::Context&, const std::string& target) -> base::Result<int> {
    if (target == "b") return base::Error("second");
    if (target == "c") {
      std::lock_guard lock(launched->mu);
      launched->third = true;
      launched->busy = base::AfterFunc(0ms, [done] { done.wait_for(20s); });
      launched->cv.notify_all();
      return base::Error("third");
    }
    std::unique_lock lock(launched->mu);
    launched->cv.wait_for(lock, 20s, [&] { return launched->third; });
    lock.unlock();
    // Past the deadline for certain: Windows' sleep_until may wake a little before it.
    while (std::chrono::steady_clock::now() <= deadline) std::this_thread::sleep_for(1ms);
    return base::Errorf("read tcp: %w", base::ErrDeadlineExceeded);
  };
  auto got = HedgedProbe(ctx, kTargets, 10ms, probe);
  returned.set_value();
  {
    std::lock_guard lock(launched->mu);
    if (launched->busy) launched->busy->Stop();
  }
  EXPECT_EQ(got.error().Text(), "second");
  cancel();
}

TEST(HedgedProbeTest, QuickFirstFailureIsReportedAtTheDeadline) {
  auto script = Script::Make({{.err = base::Error("first")}, {.hang = true}, {.hang = true}});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  auto got = HedgedProbe(ctx, kTargets, 10ms, script->Func(kTargets));
  EXPECT_EQ(got.error().Text(), "first");
  cancel();
  EXPECT_TRUE(script->WaitCancelled(2));
  script->Drop();
}

TEST(HedgedProbeTest, CancelledWithNoAnswerGivesTheContextError) {
  auto script = Script::Make({{.hang = true}, {.hang = true}, {.hang = true}});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    // Cancel once the first attempt is running, so the wait itself is interrupted.
    while (script->Launched().empty()) std::this_thread::sleep_for(1ms);
    c();
  });
  auto got = HedgedProbe(ctx, kTargets, 1h, script->Func(kTargets));
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled) || got.error().Text() == "context canceled")
      << got.error().Text();
  script->Drop();
}

}  // namespace
}  // namespace brae::nodedial
