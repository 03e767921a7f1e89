/*
 * Tests for the one-shot timers: firing on a separate thread, clamping of zero and negative
 * delays, due-time ordering, and the Stop contract. Stop returns true only for a pending timer and
 * releases its callback. It waits for a running callback unless called from that callback, and
 * stays consistent under concurrent starts and stops. Waits use a generous bound so slow machines
 * do not fail the tests.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brae::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;

TEST(TimerTest, FiresOnTheTimerThread) {
  std::promise<std::thread::id> fired;
  Timer timer = AfterFunc(10ms, [&] { fired.set_value(std::this_thread::get_id()); });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // The callback has already run, so the timer is done and Stop reports false.
  EXPECT_FALSE(timer.Stop());
}

TEST(TimerTest, ZeroAndNegativeDelaysFireSoon) {
  for (const auto delay : {std::chrono::steady_clock::duration(0s),
                           std::chrono::steady_clock::duration(-1s)}) {
    std::promise<void> fired;
    Timer timer = AfterFunc(delay, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(kGenerous), std::future_status::ready);
  }
}

TEST(TimerTest, FiresInDueOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  const auto record = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
    if (order.size() == 3) last.set_value();
  };
  // Scheduled in reverse, so the expected order can only come from the due-time queue, not from
  // insertion order.
  Timer third = AfterFunc(200ms, [&] { record(3); });
  Timer second = AfterFunc(100ms, [&] { record(2); });
  Timer first = AfterFunc(0ms, [&] { record(1); });
  ASSERT_EQ(last.get_future().wait_for(kGenerous), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerTest, StopBeforeFiringReleasesTheCallback) {
  auto token = std::make_shared<int>(0);
  Timer timer = AfterFunc(1h, [token] {});
  // One owner is the test, and the other is the lambda copy held by the pending timer entry.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(timer.Stop());
  // Stopping a pending timer moves the callback out, which drops the entry's copy.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(timer.Stop());
  EXPECT_FALSE(Timer().Stop());
}

TEST(TimerTest, StoppedTimerNeverRuns) {
  std::atomic<bool> ran = false;
  Timer timer = AfterFunc(300ms, [&] { ran = true; });
  ASSERT_TRUE(timer.Stop());
  // Timers fire in due order, so once a later one ran the stopped one had its chance.
  std::promise<void> later;
  Timer marker = AfterFunc(400ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(ran.load());
}

TEST(TimerTest, StopWaitsForARunningCallback) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  Timer timer = AfterFunc(0ms, [&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);

  // Starts true, so the expected false must come from Stop itself.
  bool stop_result = true;
  bool finished_when_stop_returned = false;
  std::thread stopper([&] {
    stop_result = timer.Stop();
    finished_when_stop_returned = finished.load();
  });
  // Gives a Stop that does not wait a chance to return early; the outcome does not depend on it.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();

  EXPECT_FALSE(stop_result);
  EXPECT_TRUE(finished_when_stop_returned);
}

TEST(TimerTest, StopFromItsOwnCallbackDoesNotDeadlock) {
  auto timer = std::make_shared<Timer>();
  std::promise<void> assigned;
  std::promise<bool> result;
  *timer = AfterFunc(0ms, [&, timer] {
    assigned.get_future().wait();
    result.set_value(timer->Stop());
  });
  assigned.set_value();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

TEST(TimerTest, CallbackMayScheduleAndStopOtherTimers) {
  std::promise<void> chained;
  Timer pending = AfterFunc(1h, [] {});
  Timer outer = AfterFunc(0ms, [&] {
    // Stop runs on the timer thread here. The service lock is not held while callbacks run, so
    // this does not deadlock.
    EXPECT_TRUE(pending.Stop());
    // Nothing outlives the test: the chained timer is fire-and-forget and quick.
    AfterFunc(0ms, [&] { chained.set_value(); });
  });
  EXPECT_EQ(chained.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(TimerTest, ExceptionInACallbackDoesNotStopTheTimerThread) {
  Timer failing = AfterFunc(0ms, [] { throw std::runtime_error("boom"); });
  std::promise<void> fired;
  Timer next = AfterFunc(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(TimerTest, ConcurrentStartsAndStops) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> ran = 0;
  std::atomic<int> stopped = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Delays spread over 0..49 microseconds, for example t = 3, i = 10 gives (21 + 10) % 50 =
        // 31, so some timers fire before Stop and some do not.
        Timer timer = AfterFunc(std::chrono::microseconds((t * 7 + i) % 50), [&] { ++ran; });
        // Either the callback was withdrawn, or it has finished once Stop returns.
        if (timer.Stop()) ++stopped;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each timer is counted exactly once: either Stop withdrew it or its callback ran.
  EXPECT_EQ(ran.load() + stopped.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace brae::base
