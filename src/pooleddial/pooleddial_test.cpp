#include "pooleddial/pooleddial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "race/fake_dial_test.h"

namespace brae::pooleddial {
namespace {

using namespace std::chrono_literals;
using race::testing::FakeDialer;
using race::testing::kGenerous;
using race::testing::Plan;
using ::testing::ElementsAre;

const race::Candidate kA{.node = "A", .protocol = "hy2", .weight = 1};
const race::Candidate kB{.node = "B", .protocol = "reality", .weight = 1};
const race::Candidate kC{.node = "C", .protocol = "hy2", .weight = 1};

class ManualClock {
 public:
  warm::Clock Func() {
    return [this] { return warm::TimePoint(std::chrono::nanoseconds(ns_.load())); };
  }
  void Advance(base::Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// A health check the test switches between healthy and failing; it counts its runs.
class SwitchCheck {
 public:
  warm::Check Func() {
    return [this](const base::Context&, race::Conn&) {
      runs_.fetch_add(1);
      return healthy_.load() ? base::Error() : base::Error("probe failed");
    };
  }
  void SetHealthy(bool healthy) { healthy_ = healthy; }
  int runs() const { return runs_.load(); }

 private:
  std::atomic<bool> healthy_{true};
  std::atomic<int> runs_{0};
};

struct Fixture {
  explicit Fixture(Options options = {.refillDelay = 1ms})
      : fake(FakeDialer::New()),
        dialer(Dialer::New(fake->Func(), check.Func(), options, clock.Func())) {}

  race::ConnPtr MustDial(const race::Candidate& cand) {
    auto conn = dialer->Dial(base::Context::Background(), cand);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  ManualClock clock;
  SwitchCheck check;
  std::shared_ptr<FakeDialer> fake;
  std::shared_ptr<Dialer> dialer;
};

race::ConnPtr inner(const race::ConnPtr& conn) {
  return race::As<race::WithUnwrap>(*conn)->Unwrap();
}

::testing::AssertionResult StatsAre(const engine::PoolStats& got, int size, int hits, int misses,
                                    int stales, int offered) {
  if (got.size == size && got.hits == hits && got.misses == misses && got.stales == stales &&
      got.offered == offered) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "size " << got.size << " hits " << got.hits << " misses " << got.misses << " stales "
         << got.stales << " offered " << got.offered;
}

TEST(DialerTest, MissDialsAndTheClosedWrapperServesTheNextDial) {
  Fixture f;
  const race::ConnPtr first = f.MustDial(kA);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Node(), "A");
  EXPECT_EQ(first->Protocol(), "hy2");
  EXPECT_EQ(inner(first), f.fake->connOf("A"));
  const race::Timings timings = race::As<race::WithTimings>(*first)->Timings();
  EXPECT_EQ(timings.tcpConnect, 12ms);
  EXPECT_EQ(timings.total, 102ms);
  EXPECT_FALSE(timings.spare);
  EXPECT_TRUE(StatsAre(f.dialer->PoolStats(), 0, 0, 1, 0, 0));

  ASSERT_FALSE(first->Close());
  EXPECT_EQ(f.fake->connOf("A")->closes(), 0);
  EXPECT_TRUE(StatsAre(f.dialer->PoolStats(), 1, 0, 1, 0, 1));

  const race::ConnPtr second = f.MustDial(kA);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(inner(second), f.fake->connOf("A"));
  EXPECT_EQ(f.fake->started().size(), 1u);
  EXPECT_EQ(f.check.runs(), 1);
  // A spare keeps the timings of the dial that first produced it, and says it was one.
  EXPECT_EQ(race::As<race::WithTimings>(*second)->Timings().firstByte, 56ms);
  EXPECT_TRUE(race::As<race::WithTimings>(*second)->Timings().spare);
  const engine::PoolStats stats = f.dialer->PoolStats();
  EXPECT_TRUE(StatsAre(stats, 0, 1, 1, 0, 1));
  EXPECT_DOUBLE_EQ(stats.hitRate, 0.5);

  // The same node with another protocol is another key.
  const race::ConnPtr other = f.MustDial({.node = "A", .protocol = "reality"});
  EXPECT_EQ(f.fake->started().size(), 2u);
  ASSERT_FALSE(race::As<race::WithCloseReal>(*second)->CloseReal());
  ASSERT_FALSE(race::As<race::WithCloseReal>(*other)->CloseReal());
  EXPECT_TRUE(f.fake->ClosedOnceExcept(nullptr));
}

// After a change of the network path: spares are closed, and a line made over the old path
// is really closed when it is let go instead of coming back as a spare.
TEST(DialerTest, DropSparesClosesSparesAndKeepsOldConnectionsOut) {
  Fixture f;
  const race::ConnPtr spare = f.MustDial(kA);
  const race::ConnPtr live = f.MustDial(kB);
  ASSERT_FALSE(spare->Close());
  ASSERT_EQ(f.dialer->PoolStats().size, 1);

  f.dialer->DropSpares();
  EXPECT_EQ(f.dialer->PoolStats().size, 0);
  EXPECT_EQ(f.fake->connOf("A")->closes(), 1);

  ASSERT_FALSE(live->Close());
  EXPECT_EQ(f.fake->connOf("B")->closes(), 1);
  EXPECT_EQ(f.dialer->PoolStats().size, 0);

  // Connections made afterwards are recycled as before.
  const race::ConnPtr fresh = f.MustDial(kC);
  ASSERT_FALSE(fresh->Close());
  EXPECT_EQ(f.dialer->PoolStats().size, 1);
  EXPECT_EQ(f.fake->connOf("C")->closes(), 0);
  ASSERT_FALSE(f.dialer->Close());
  EXPECT_TRUE(f.fake->ClosedOnceExcept(nullptr));
}

TEST(DialerTest, UnusableSpareIsClosedOnceAndDialledAnew) {
  struct Case {
    std::string name;
    bool failCheck;
    base::Duration age;
    int checks;  // runs of the check on the spare
  };
  const Case cases[] = {
      {"failed check", true, 0s, 1},
      {"expired by the clock", false, 45s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(f.MustDial(kA)->Close());
    const auto spare = f.fake->connOf("A");
    f.check.SetHealthy(!c.failCheck);
    f.clock.Advance(c.age);
    const race::ConnPtr fresh = f.MustDial(kA);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(inner(fresh), spare);
    EXPECT_EQ(f.fake->started().size(), 2u);
    EXPECT_EQ(f.check.runs(), c.checks);
    EXPECT_EQ(spare->closes(), 1);
    EXPECT_TRUE(StatsAre(f.dialer->PoolStats(), 0, 0, 2, 1, 1));
    EXPECT_DOUBLE_EQ(f.dialer->PoolStats().hitRate, 0);
    ASSERT_FALSE(fresh->Close());
    ASSERT_FALSE(f.dialer->Close());
    EXPECT_TRUE(f.fake->ClosedOnceExcept(nullptr));
  }
}

TEST(DialerTest, ClosedPoolOrEndedContextFailsWithoutDialling) {
  struct Case {
    std::string name;
    bool closePool;
    bool cancel;
    bool expire;
    base::Error want;
  };
  const Case cases[] = {
      {"pool closed", true, false, false, warm::ErrPoolClosed},
      {"cancelled", false, true, false, base::ErrCanceled},
      {"deadline passed", false, false, true, base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.closePool) {
      ASSERT_FALSE(f.dialer->Close());
    }
    auto [ctx, cancel] = c.expire
        ? base::Context::WithDeadline(base::Context::Background(),
                                      std::chrono::steady_clock::now() - 1s)
        : base::Context::WithCancel(base::Context::Background());
    if (c.cancel) cancel();
    const auto conn = f.dialer->Dial(ctx, kA);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), c.want)) << conn.error().Text();
    EXPECT_TRUE(f.fake->started().empty());
    cancel();
  }
}

TEST(DialerTest, FailedDialIsReturnedAndRefillsOnlyWhenAsked) {
  for (const bool refillOnMiss : {false, true}) {
    SCOPED_TRACE(refillOnMiss ? "refill on miss" : "no refill");
    Fixture f({.refillOnMiss = refillOnMiss, .refillDelay = 1ms});
    f.fake->Set("A", Plan::kFail);
    const auto conn = f.dialer->Dial(base::Context::Background(), kA);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), "refused");
    if (refillOnMiss) {
      EXPECT_TRUE(f.fake->WaitStarted(2));
    }
    EXPECT_TRUE(f.dialer->WaitRefills(kGenerous));
    EXPECT_EQ(f.fake->started().size(), refillOnMiss ? 2u : 1u);
    EXPECT_TRUE(StatsAre(f.dialer->PoolStats(), 0, 0, 1, 0, 0));
  }
}

// Whichever of Close and CloseReal comes first decides; a second call does nothing.
TEST(DialerTest, CloseAndCloseRealRunOnce) {
  enum Op { kClose, kCloseReal };
  struct Case {
    std::string name;
    Op first, second;
    int innerCloses;
    int spares;
  };
  const Case cases[] = {
      {"close then close real", kClose, kCloseReal, 0, 1},
      {"close real then close", kCloseReal, kClose, 1, 0},
      {"returned twice", kClose, kClose, 0, 1},
      {"closed really twice", kCloseReal, kCloseReal, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const race::ConnPtr conn = f.MustDial(kA);
    for (const Op op : {c.first, c.second}) {
      const base::Error err =
          op == kClose ? conn->Close() : race::As<race::WithCloseReal>(*conn)->CloseReal();
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(f.fake->connOf("A")->closes(), c.innerCloses);
    const engine::PoolStats stats = f.dialer->PoolStats();
    EXPECT_EQ(stats.size, c.spares);
    EXPECT_EQ(stats.offered, c.spares);
  }
}

TEST(DialerTest, WrapperClosedAfterTheDialerClosesItsConnection) {
  Fixture f;
  const race::ConnPtr conn = f.MustDial(kA);
  ASSERT_FALSE(f.dialer->Close());
  EXPECT_FALSE(f.dialer->Close());
  f.dialer.reset();  // the wrapper may outlive its dialer
  ASSERT_FALSE(conn->Close());
  EXPECT_EQ(f.fake->connOf("A")->closes(), 1);
}

TEST(DialerTest, TimingsAreZeroWhenTheInnerConnectionHasNone) {
  class Plain : public race::Conn {
   public:
    base::Error Close() override { return {}; }
    std::string Node() const override { return "A"; }
    std::string Protocol() const override { return "hy2"; }
  };
  const auto dialer = Dialer::New(
      [](const base::Context&, const race::Candidate&) -> base::Result<race::ConnPtr> {
        return race::ConnPtr(std::make_shared<Plain>());
      },
      {}, {});
  const auto conn = dialer->Dial(base::Context::Background(), kA);
  ASSERT_TRUE(conn);
  const race::Timings timings = race::As<race::WithTimings>(**conn)->Timings();
  EXPECT_EQ(timings.total, 0ns);
  EXPECT_EQ(timings.tcpConnect, 0ns);
  ASSERT_FALSE((*conn)->Close());
}

TEST(DialerTest, RefillDialsInOrderUpToThePoolSize) {
  struct Case {
    std::string name;
    bool spareA;  // A already holds a live spare
    std::vector<race::Candidate> refill;
    std::vector<std::string> dialled;  // by the refill
  };
  const std::vector<Case> cases = {
      {"fills to size, skips the rest", false, {kA, kB, kC}, {"A", "B"}},
      {"skips a key with a live spare", true, {kA, kB}, {"B"}},
      {"empty list does nothing", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.spareA) {
      ASSERT_FALSE(f.MustDial(kA)->Close());
    }
    const std::size_t before = f.fake->started().size();
    f.dialer->Refill(c.refill);
    ASSERT_TRUE(f.dialer->WaitRefills(kGenerous));
    const std::vector<std::string> started = f.fake->started();
    EXPECT_EQ(std::vector<std::string>(started.begin() + static_cast<long>(before), started.end()),
              c.dialled);
    const engine::PoolStats stats = f.dialer->PoolStats();
    EXPECT_EQ(stats.size, static_cast<int>(c.dialled.size() + (c.spareA ? 1 : 0)));
    for (const auto& cand : c.refill) {
      if (std::find(c.dialled.begin(), c.dialled.end(), cand.node) == c.dialled.end()) continue;
      const race::ConnPtr conn = f.MustDial(cand);  // served from the pool
      EXPECT_EQ(inner(conn), f.fake->connOf(cand.node));
      ASSERT_FALSE(race::As<race::WithCloseReal>(*conn)->CloseReal());
    }
    EXPECT_EQ(f.fake->started().size(), before + c.dialled.size());
  }
}

TEST(DialerTest, RefillsArrivingMeanwhileMergeIntoTheLatest) {
  // While a refill is busy dialling.
  {
    Fixture f({.pool = {.size = 3}, .refillDelay = 1ms});
    f.fake->Set("H", Plan::kHold);
    f.dialer->Refill({{.node = "H"}});
    ASSERT_TRUE(f.fake->WaitStarted("H"));
    f.dialer->Refill({kA});
    f.dialer->Refill({kB, kC});
    f.fake->Release("H", true);
    ASSERT_TRUE(f.dialer->WaitRefills(kGenerous));
    EXPECT_THAT(f.fake->started(), ElementsAre("H", "B", "C"));
  }
  // While a refill still waits out its delay.
  {
    Fixture f({.refillDelay = 2s});
    f.dialer->Refill({kA});
    f.dialer->Refill({kB});
    ASSERT_TRUE(f.dialer->WaitRefills(kGenerous));
    EXPECT_THAT(f.fake->started(), ElementsAre("B"));
  }
}

// Refills, dials and returns race each other: the pool never holds more than its size, and in
// the end every connection made is closed exactly once.
TEST(DialerTest, ConcurrentRefillsKeepThePoolWithinItsSize) {
  constexpr int kSize = 2;
  Fixture f({.pool = {.size = kSize}, .refillDelay = 1ms});
  const std::vector<race::Candidate> cands = {
      kA, kB, kC, {.node = "D", .protocol = "hy2"}, {.node = "E", .protocol = "reality"}};
  std::atomic<bool> done{false};
  std::atomic<int> maxSize{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const int size = f.dialer->PoolStats().size;
      int seen = maxSize.load();
      while (size > seen && !maxSize.compare_exchange_weak(seen, size)) {}
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const auto& cand = cands[static_cast<std::size_t>(t + i) % cands.size()];
        if (t % 2 == 0) {
          f.dialer->Refill({cand, cands[static_cast<std::size_t>(i) % cands.size()]});
          continue;
        }
        const auto conn = f.dialer->Dial(base::Context::Background(), cand);
        ASSERT_TRUE(conn) << conn.error().Text();
        if (i % 3 == 0) {
          ASSERT_FALSE(race::As<race::WithCloseReal>(**conn)->CloseReal());
        } else {
          ASSERT_FALSE((*conn)->Close());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  ASSERT_TRUE(f.dialer->WaitRefills(kGenerous));
  done = true;
  watcher.join();
  EXPECT_LE(maxSize.load(), kSize);
  ASSERT_FALSE(f.dialer->Close());
  EXPECT_TRUE(f.fake->ClosedOnceExcept(nullptr));
}

TEST(DialerTest, ClosingStopsARunningRefill) {
  Fixture f({.refillDelay = 1ms});
  f.fake->Set("A", Plan::kBlock);  // returns only when its context is cancelled
  f.dialer->Refill({kA, kB});
  ASSERT_TRUE(f.fake->WaitStarted("A"));
  ASSERT_FALSE(f.dialer->Close());
  ASSERT_TRUE(f.dialer->WaitRefills(kGenerous));
  f.dialer->Refill({kC});  // after Close: nothing
  f.dialer.reset();
  EXPECT_THAT(f.fake->started(), ElementsAre("A"));
}

TEST(DialerTest, DestroyingTheDialerEndsItsRefillAndClosesSpares) {
  Fixture f({.refillDelay = 1ms});
  f.fake->Set("B", Plan::kBlock);
  f.dialer->Refill({kA, kB});
  ASSERT_TRUE(f.fake->WaitStarted("B"));
  f.dialer.reset();
  ASSERT_TRUE(f.fake->WaitIdle());
  EXPECT_TRUE(f.fake->ClosedOnceExcept(nullptr));
  EXPECT_EQ(f.fake->connOf("A")->closes(), 1);
}

// The engine dials through the pooled dialer, finds the node's port through the wrapper,
// pre-warms through it, and hard-closes the live line on disconnect.
TEST(DialerTest, ServesTheEngineAsDialerWarmerAndStatsSource) {
  Fixture f;
  f.fake->Set("A", race::testing::Script{.plan = Plan::kSucceed, .port = 19101});
  f.fake->Set("B", Plan::kFail);
  const auto eng = engine::Engine::New(f.dialer->Func());
  eng->SetWarmer(f.dialer);
  eng->SetStatsSource(f.dialer);
  const auto [status, err] = eng->Connect({{"A", "hy2", 0.9}, {"B", "hy2", 0.5}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status.node, "A");
  EXPECT_EQ(status.socksPort, 19101);
  // The pre-warm asks for the winner, whose live connection is in use: a second one is dialled
  // and kept as a spare.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (f.dialer->PoolStats().offered == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(f.dialer->WaitRefills(kGenerous));
  const engine::PoolStats stats = f.dialer->PoolStats();
  EXPECT_EQ(stats.size, 1);
  EXPECT_EQ(stats.offered, 1);
  EXPECT_EQ(f.fake->connOf("A")->closes(), 0);
  eng->Disconnect();
  ASSERT_FALSE(f.dialer->Close());
  EXPECT_TRUE(f.fake->ClosedOnceExcept(nullptr));
}

TEST(DialerTest, KeyIsNodeBarProtocol) {
  EXPECT_EQ(Key({.node = "n1", .protocol = "hy2"}), "n1|hy2");
  EXPECT_EQ(Key({.node = "n1"}), "n1|");
}

}  // namespace
}  // namespace brae::pooleddial
