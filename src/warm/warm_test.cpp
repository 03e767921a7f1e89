#include "warm/warm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brae::warm {

void PrintTo(const Stats& s, std::ostream* os) {
  *os << "{size " << s.size << " offered " << s.offered << " hits " << s.hits << " stales "
      << s.stales << " misses " << s.misses << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kGenerous = 20s;

class TestConn : public race::Conn {
 public:
  explicit TestConn(std::string node, std::string closeError = "")
      : node_(std::move(node)), closeError_(std::move(closeError)) {}

  base::Error Close() override {
    closes_.fetch_add(1);
    return closeError_.empty() ? base::Error() : base::Error(closeError_);
  }
  std::string Node() const override { return node_; }
  std::string Protocol() const override { return "hy2"; }
  int closes() const { return closes_.load(); }

 private:
  const std::string node_;
  const std::string closeError_;
  std::atomic<int> closes_{0};
};

std::shared_ptr<TestConn> conn(const std::string& node, const std::string& closeError = "") {
  return std::make_shared<TestConn>(node, closeError);
}

// A clock that moves only when the test says so.
class ManualClock {
 public:
  Clock Func() {
    return [this] { return TimePoint(std::chrono::nanoseconds(ns_.load())); };
  }
  void Advance(base::Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// A check that blocks until the context ends, telling the test when it has started.
class BlockingCheck {
 public:
  Check Func() {
    return [this](const base::Context& ctx, race::Conn&) {
      {
        std::lock_guard lock(mu_);
        entered_ = true;
        deadline_ = ctx.Deadline();
      }
      changed_.notify_all();
      ctx.Wait();
      return ctx.Err();
    };
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return entered_; });
  }
  std::optional<TimePoint> deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;              // guarded by mu_
  std::optional<TimePoint> deadline_;  // guarded by mu_
};

TEST(PoolTest, DefaultsAreAppliedFieldByField) {
  struct Case {
    Options given;
    Options want;
  };
  const Case cases[] = {
      {{}, {2, 45s, 5s}},
      {{-1, -1s, -1s}, {2, 45s, 5s}},
      {{5, 0s, 1s}, {5, 45s, 1s}},
      {{0, 10s, 0s}, {2, 10s, 5s}},
  };
  for (const Case& c : cases) {
    const Pool pool(c.given);
    EXPECT_EQ(pool.options().size, c.want.size);
    EXPECT_EQ(pool.options().ttl, c.want.ttl);
    EXPECT_EQ(pool.options().checkTimeout, c.want.checkTimeout);
  }
}

TEST(PoolTest, OfferReplacesSameKeyAndEvictsOldest) {
  struct Offer {
    std::string key;
    base::Duration after;  // clock advance before this offer
  };
  struct Case {
    std::string name;
    std::vector<Offer> offers;
    std::vector<std::string> kept;    // keys held afterwards
    std::vector<int> closedOffers;    // indexes of the offers whose connection was closed
  };
  const std::vector<Case> cases = {
      {"third key evicts the oldest", {{"a", 0s}, {"b", 1s}, {"c", 1s}}, {"b", "c"}, {0}},
      {"same key replaces, keeps the other", {{"a", 0s}, {"b", 1s}, {"b", 1s}}, {"a", "b"}, {1}},
      {"equal ages evict the smaller key", {{"b", 0s}, {"a", 0s}, {"c", 1s}}, {"b", "c"}, {1}},
      {"replacement frees room, no eviction", {{"a", 0s}, {"a", 1s}}, {"a"}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Pool pool({.size = 2}, {}, clock.Func());
    std::vector<std::shared_ptr<TestConn>> offered;
    for (const Offer& o : c.offers) {
      clock.Advance(o.after);
      offered.push_back(conn(o.key));
      const Offered result = pool.Offer(o.key, offered.back());
      EXPECT_TRUE(result.taken);
      EXPECT_EQ(result.back, nullptr);
    }
    std::vector<std::string> kept;
    for (const std::string key : {"a", "b", "c"}) {
      if (pool.Has(key)) kept.push_back(key);
    }
    EXPECT_EQ(kept, c.kept);
    for (std::size_t i = 0; i < offered.size(); ++i) {
      const bool closed = std::find(c.closedOffers.begin(), c.closedOffers.end(), i) !=
                          c.closedOffers.end();
      EXPECT_EQ(offered[i]->closes(), closed ? 1 : 0) << "offer " << i;
    }
    EXPECT_EQ(pool.Counters().offered, static_cast<int>(c.offers.size()));
    EXPECT_LE(pool.Len(), 2);
  }
}

TEST(PoolTest, OfferToClosedPoolHandsBackUntouched) {
  Pool pool;
  ASSERT_FALSE(pool.Close());
  const auto c = conn("a");
  const Offered result = pool.Offer("a|hy2", c);
  EXPECT_FALSE(result.taken);
  EXPECT_EQ(result.back, c);
  EXPECT_EQ(c->closes(), 0);
  EXPECT_EQ(pool.Counters().offered, 0);

  Pool open;
  const Offered none = open.Offer("a|hy2", nullptr);
  EXPECT_FALSE(none.taken);
  EXPECT_EQ(none.back, nullptr);
  EXPECT_EQ(open.Len(), 0);
}

// A new network path: the spares made over the old one are closed, and connections made
// before the change are refused when they come back; the pool goes on taking new ones.
TEST(PoolTest, ClearDropsSparesAndRefusesConnectionsOfTheOldEpoch) {
  Pool pool(Options{.size = 3});
  const auto spare = conn("a");
  ASSERT_TRUE(pool.Offer("a|hy2", spare).taken);
  const std::uint64_t before = pool.Epoch();

  pool.Clear();
  EXPECT_EQ(spare->closes(), 1);
  EXPECT_EQ(pool.Len(), 0);
  EXPECT_NE(pool.Epoch(), before);

  const auto stale = conn("b");
  const Offered late = pool.OfferFrom(before, "b|hy2", stale);
  EXPECT_FALSE(late.taken);
  EXPECT_EQ(late.back, stale);
  EXPECT_EQ(stale->closes(), 0);  // the caller closes what is handed back

  const auto fresh = conn("c");
  EXPECT_TRUE(pool.OfferFrom(pool.Epoch(), "c|hy2", fresh).taken);
  EXPECT_TRUE(pool.Offer("a|hy2", conn("a")).taken);
  EXPECT_EQ(pool.Len(), 2);
}

TEST(PoolTest, Take) {
  struct Spare {
    std::string key;
    bool expired = false;
    bool healthy = true;
  };
  struct Case {
    std::string name;
    std::vector<Spare> spares;
    std::vector<std::string> keys;
    std::string wantKey;  // empty: ErrNoUsable
    std::vector<std::string> closed;
    Stats want;  // after the take
  };
  const std::vector<Case> cases = {
      {"hit", {{"x"}}, {"x"}, "x", {}, {0, 1, 1, 0, 0}},
      {"expired first key, fresh second", {{"x", true}, {"y"}}, {"x", "y"}, "y", {"x"},
       {0, 2, 1, 1, 0}},
      {"failed check, no more keys", {{"x", false, false}}, {"x"}, "", {"x"}, {0, 1, 0, 1, 1}},
      {"failed check, next key", {{"x", false, false}, {"y"}}, {"x", "y"}, "y", {"x"},
       {0, 2, 1, 1, 0}},
      {"missing keys are skipped", {{"y"}}, {"w", "y"}, "y", {}, {0, 1, 1, 0, 0}},
      {"first usable in key order", {{"x"}, {"y"}}, {"y", "x"}, "y", {}, {1, 2, 1, 0, 0}},
      {"nothing held", {}, {"x"}, "", {}, {0, 0, 0, 0, 1}},
      {"no keys", {{"x"}}, {}, "", {}, {1, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    std::map<std::string, bool> healthy;
    Pool pool({.size = 4, .ttl = 10s},
              [&](const base::Context&, race::Conn& spare) {
                return healthy.at(spare.Node()) ? base::Error() : base::Error("probe failed");
              },
              clock.Func());
    std::map<std::string, std::shared_ptr<TestConn>> conns;
    for (const Spare& s : c.spares) {  // expired ones first, then time passes
      if (!s.expired) continue;
      conns[s.key] = conn(s.key);
      healthy[s.key] = s.healthy;
      ASSERT_TRUE(pool.Offer(s.key, conns[s.key]).taken);
    }
    clock.Advance(10s);
    for (const Spare& s : c.spares) {
      if (s.expired) continue;
      conns[s.key] = conn(s.key);
      healthy[s.key] = s.healthy;
      ASSERT_TRUE(pool.Offer(s.key, conns[s.key]).taken);
    }
    const base::Result<Taken> taken = pool.Take(base::Context::Background(), c.keys);
    if (c.wantKey.empty()) {
      ASSERT_FALSE(taken);
      EXPECT_TRUE(base::Is(taken.error(), ErrNoUsable)) << taken.error().Text();
      EXPECT_EQ(taken.error().Text(), "warm: no usable connection");
    } else {
      ASSERT_TRUE(taken) << taken.error().Text();
      EXPECT_EQ(taken->key, c.wantKey);
      EXPECT_EQ(taken->conn, conns.at(c.wantKey));
      EXPECT_FALSE(pool.Has(c.wantKey));
    }
    for (const auto& [key, spare] : conns) {
      const bool closed = std::find(c.closed.begin(), c.closed.end(), key) != c.closed.end();
      EXPECT_EQ(spare->closes(), closed ? 1 : 0) << key;
    }
    EXPECT_EQ(pool.Counters(), c.want);
  }
}

TEST(PoolTest, TakeFromClosedPoolOrEndedContextTouchesNothing) {
  Pool pool;
  const auto spare = conn("x");
  ASSERT_TRUE(pool.Offer("x", spare).taken);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const auto cancelled = pool.Take(ctx, {"x"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  EXPECT_TRUE(pool.Has("x"));
  EXPECT_EQ(spare->closes(), 0);

  ASSERT_FALSE(pool.Close());
  EXPECT_EQ(spare->closes(), 1);
  const auto closed = pool.Take(base::Context::Background(), {"x"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrPoolClosed));
  EXPECT_EQ(closed.error().Text(), "warm: pool closed");
}

// The caller cancels while the check of spare "x" runs; meanwhile the pool may change.
TEST(PoolTest, CancelDuringCheckPutsTheSpareBackWhenItFits) {
  enum class Meanwhile { kNothing, kSameKeyStored, kPoolFilled, kPoolClosed };
  struct Case {
    std::string name;
    Meanwhile meanwhile;
    bool back;  // the spare is in the pool again (otherwise closed once)
  };
  const Case cases[] = {
      {"nothing", Meanwhile::kNothing, true},
      {"same key stored", Meanwhile::kSameKeyStored, false},
      {"pool filled", Meanwhile::kPoolFilled, false},
      {"pool closed", Meanwhile::kPoolClosed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    BlockingCheck check;
    Pool pool({.size = 2, .ttl = 10s}, check.Func(), clock.Func());
    const auto spare = conn("x");
    ASSERT_TRUE(pool.Offer("x", spare).taken);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    base::Error err;
    std::thread taker([&, ctx = ctx] {
      const auto taken = pool.Take(ctx, {"x"});
      err = taken.error();
    });
    ASSERT_TRUE(check.WaitEntered());
    const auto other = conn("other");
    switch (c.meanwhile) {
      case Meanwhile::kNothing: break;
      case Meanwhile::kSameKeyStored: ASSERT_TRUE(pool.Offer("x", other).taken); break;
      case Meanwhile::kPoolFilled:
        ASSERT_TRUE(pool.Offer("y", other).taken);
        ASSERT_TRUE(pool.Offer("z", conn("z")).taken);
        break;
      case Meanwhile::kPoolClosed: ASSERT_FALSE(pool.Close()); break;
    }
    cancel();
    taker.join();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
    EXPECT_EQ(spare->closes(), c.back ? 0 : 1);
    EXPECT_EQ(pool.Counters().stales, 0);
    EXPECT_EQ(pool.Counters().misses, 0);
    if (c.back) {
      // It keeps its original time to live.
      EXPECT_TRUE(pool.Has("x"));
      clock.Advance(10s);
      EXPECT_FALSE(pool.Has("x"));
    }
    if (c.meanwhile == Meanwhile::kSameKeyStored) {
      EXPECT_EQ(other->closes(), 0);
    }
  }
}

TEST(PoolTest, CheckIsLimitedByCheckTimeout) {
  BlockingCheck check;
  Pool pool({.checkTimeout = 50ms}, check.Func());
  const auto spare = conn("x");
  ASSERT_TRUE(pool.Offer("x", spare).taken);
  const auto before = std::chrono::steady_clock::now();
  const auto taken = pool.Take(base::Context::Background(), {"x"});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), ErrNoUsable));
  ASSERT_TRUE(check.deadline().has_value());
  EXPECT_LE(*check.deadline(), before + 50ms + 1s);  // the limit, not the caller's (none)
  EXPECT_EQ(spare->closes(), 1);
  EXPECT_EQ(pool.Counters(), (Stats{0, 1, 0, 1, 1}));
}

TEST(PoolTest, ExpiredSpareIsNotHadButCountsTowardsLen) {
  ManualClock clock;
  Pool pool({.ttl = 45s}, {}, clock.Func());
  ASSERT_TRUE(pool.Offer("x", conn("x")).taken);
  clock.Advance(45s - 1ns);
  EXPECT_TRUE(pool.Has("x"));
  clock.Advance(1ns);
  EXPECT_FALSE(pool.Has("x"));
  EXPECT_EQ(pool.Len(), 1);
  EXPECT_FALSE(pool.Has("missing"));
}

TEST(PoolTest, CloseClosesEverySpareOnceAndReportsFailures) {
  Pool pool({.size = 3});
  const auto a = conn("a", "boom");
  const auto b = conn("b");
  const auto c = conn("c", "bad");
  ASSERT_TRUE(pool.Offer("c|hy2", c).taken);
  ASSERT_TRUE(pool.Offer("a|hy2", a).taken);
  ASSERT_TRUE(pool.Offer("b|hy2", b).taken);
  const base::Error err = pool.Close();
  EXPECT_EQ(err.Text(), "warm: close: [a|hy2: boom c|hy2: bad]");
  for (const auto& spare : {a, b, c}) EXPECT_EQ(spare->closes(), 1);
  EXPECT_EQ(pool.Len(), 0);
  EXPECT_FALSE(pool.Close());
  for (const auto& spare : {a, b, c}) EXPECT_EQ(spare->closes(), 1);
}

TEST(PoolTest, DestroyingThePoolClosesItsSpares) {
  const auto spare = conn("x");
  { Pool pool; ASSERT_TRUE(pool.Offer("x", spare).taken); }
  EXPECT_EQ(spare->closes(), 1);
}

// Many threads offer, take and check at once: the pool never exceeds its size, no spare is
// handed out twice, and every connection ends either with its taker or closed exactly once.
TEST(PoolTest, ConcurrentOffersAndTakesKeepTheBounds) {
  constexpr int kSize = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  Pool pool({.size = kSize}, [](const base::Context&, race::Conn& spare) {
    // Every seventh connection fails its check.
    return std::stoi(spare.Node()) % 7 == 0 ? base::Error("probe failed") : base::Error();
  });
  std::mutex mu;
  std::vector<std::shared_ptr<TestConn>> made;  // guarded by mu
  std::map<race::Conn*, int> takes;             // guarded by mu
  std::atomic<bool> done{false};
  std::atomic<int> maxLen{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const int len = pool.Len();
      int seen = maxLen.load();
      while (len > seen && !maxLen.compare_exchange_weak(seen, len)) {}
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int id = t * kRounds + i;
        const std::string key = "k" + std::to_string(id % 5);
        auto fresh = conn(std::to_string(id));
        {
          std::lock_guard lock(mu);
          made.push_back(fresh);
        }
        const Offered offered = pool.Offer(key, fresh);
        EXPECT_TRUE(offered.taken);
        const auto taken = pool.Take(base::Context::Background(),
                                     {"k" + std::to_string((id + 1) % 5), key});
        if (taken) {
          std::lock_guard lock(mu);
          ++takes[taken->conn.get()];
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  watcher.join();
  EXPECT_LE(maxLen.load(), kSize);
  ASSERT_FALSE(pool.Close());
  int hits = 0;
  for (const auto& c : made) {
    const int taken = takes.contains(c.get()) ? takes.at(c.get()) : 0;
    EXPECT_LE(taken, 1) << c->Node();
    EXPECT_EQ(c->closes(), taken == 1 ? 0 : 1) << c->Node();
    hits += taken;
  }
  const Stats stats = pool.Counters();
  EXPECT_EQ(stats.hits, hits);
  EXPECT_EQ(stats.offered, kThreads * kRounds);
  EXPECT_EQ(stats.hits + stats.misses, kThreads * kRounds);
}

}  // namespace
}  // namespace brae::warm
