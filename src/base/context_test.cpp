/*
 * Exercises the cancellation tree of Context, the OnCancel registrations, and the WaitGroup and
 * IoRuntime helpers that sit beside it. Each test builds contexts from Background() with
 * WithCancel, WithTimeout or WithDeadline, unpacks the returned context and CancelFunc with
 * structured bindings, and then observes the result through Err(), WaitFor(), Deadline() and
 * callbacks. Threaded tests hand copies of a Context or CancelFunc to other threads. Those copies
 * share one state through a shared_ptr, so a cancel made on one thread is seen by all of them.
 * Every blocking wait is bounded, so a broken implementation fails an assertion instead of hanging
 * the suite.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/io_runtime.h"
#include "base/wait_group.h"

namespace brae::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Upper bound for waits that should end within milliseconds. It only stops a broken build from
// blocking forever and never limits a passing run.
constexpr auto kGenerous = 10s;

TEST(ContextTest, SentinelTextsAndIdentity) {
  EXPECT_EQ(ErrCanceled.Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Text(), "context deadline exceeded");
  // Is() compares identity, so a fresh Error carrying the sentinel's exact text still does not
  // match it.
  EXPECT_FALSE(Is(Error("context canceled"), ErrCanceled));
  EXPECT_FALSE(Is(ErrCanceled, ErrDeadlineExceeded));
}

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context background = Context::Background();
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.WaitFor(1ms));
}

TEST(ContextTest, ParentCancelReachesChildrenAndGrandchildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // The grandchild has its own one-hour deadline, yet its parent's cancellation still reaches it,
  // and the reported kind is ErrCanceled rather than ErrDeadlineExceeded.
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  EXPECT_FALSE(grandchild.Err());

  cancel();
  for (const Context* ctx : {&parent, &child, &grandchild, &sibling}) {
    EXPECT_TRUE(ctx->Done());
    EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
    // WaitFor(0s) on a finished context reports done without blocking.
    EXPECT_TRUE(ctx->WaitFor(0s));
  }
}

TEST(ContextTest, ChildCancelLeavesParentAndSiblingsLive) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  // A cancelled child no longer matters to the parent; the parent still reaches the rest.
  cancel();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(ContextTest, CancelIsIdempotentAndKeepsTheFirstError) {
  // A zero timeout has already expired when the context is created, so Err() is
  // ErrDeadlineExceeded before any cancel. The later cancels must not overwrite that first error.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 0s);
  ASSERT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(ctx.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnceWithTheSameError) {
  // A negative timeout places the deadline in the past. Children made afterwards copy the parent's
  // error at once, even one that asks for a fresh hour.
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), -1s);
  ASSERT_TRUE(Is(parent.Err(), ErrDeadlineExceeded));
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  auto [timed, cancel_timed] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, PastDeadlinesCancelAtOnce) {
  const Clock::time_point now = Clock::now();
  // The cases cover zero, negative, an hour ago and the smallest representable time point; all
  // must count as expired.
  const std::vector<Context::WithCancelResult> cases = [&] {
    std::vector<Context::WithCancelResult> made;
    made.push_back(Context::WithTimeout(Context::Background(), 0s));
    made.push_back(Context::WithTimeout(Context::Background(), -5s));
    made.push_back(Context::WithDeadline(Context::Background(), now - 1h));
    made.push_back(Context::WithDeadline(Context::Background(), Clock::time_point::min()));
    return made;
  }();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Is(cases[i].context.Err(), ErrDeadlineExceeded));
  }
}

TEST(ContextTest, DeadlineFiresWithItsOwnErrorKindDownTheTree) {
  // After the parent's 20 ms deadline fires, the grandchild sees ErrDeadlineExceeded. That kind
  // passes through the plain WithCancel layer and overrides the grandchild's own one-hour
  // deadline.
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);

  ASSERT_TRUE(grandchild.WaitFor(kGenerous));
  for (const Context* ctx : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
    EXPECT_FALSE(Is(ctx->Err(), ErrCanceled));
  }
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfItsOwnAndTheParents) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  const Clock::time_point parent_deadline = parent.Deadline().value();

  // Deadline() reports the earliest deadline along the chain. A two-hour child therefore reports
  // the parent's one-hour deadline, and a one-minute child reports its own.
  auto [later, cancel_later] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(later.Deadline(), parent_deadline);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), parent_deadline);
  auto [earlier, cancel_earlier] = Context::WithTimeout(parent, 1min);
  ASSERT_TRUE(earlier.Deadline().has_value());
  EXPECT_LT(*earlier.Deadline(), parent_deadline);

  // A child's own deadline does not touch the parent.
  auto [quick, cancel_quick] = Context::WithTimeout(parent, 1ms);
  ASSERT_TRUE(quick.WaitFor(kGenerous));
  EXPECT_TRUE(Is(quick.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Err());
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  // Adding the largest duration to now exceeds the clock's range. The context must still come out
  // live, not already expired, and an explicit cancel must still work.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Err());
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(ContextTest, WaitReturnsWhenAnotherThreadCancels) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture copies the Context into the thread; the copy shares state, so it observes the
  // cancel made here.
  auto waiter = std::async(std::launch::async, [ctx = ctx] {
    ctx.Wait();
    return ctx.Err();
  });
  cancel();
  ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(Is(waiter.get(), ErrCanceled));
}

// The canceller thread cancels twice and the main thread once more, yet the callback runs exactly
// once, on the canceller thread. Joining the thread orders its writes to ran_on and cancelled_on
// before the checks.
TEST(ContextTest, OnCancelRunsOnceOnTheCancellingThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs = 0;
  std::thread::id ran_on;
  CancelRegistration registration = ctx.OnCancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });

  std::thread::id cancelled_on;
  std::thread canceller([&, cancel = cancel] {
    cancelled_on = std::this_thread::get_id();
    cancel();
    cancel();
  });
  canceller.join();
  cancel();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on, cancelled_on);
  // Stop() after the callback has already run reports false and does not run it again.
  EXPECT_FALSE(registration.Stop());
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, OnCancelRunsAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int runs = 0;
  std::thread::id ran_on;
  // The context is already cancelled, so OnCancel runs the callback synchronously, inside this
  // call, before it returns.
  CancelRegistration registration = ctx.OnCancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(registration.Stop());
}

TEST(ContextTest, OnCancelReachesCallbacksOfDescendants) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int runs = 0;
  CancelRegistration on_parent = parent.OnCancel([&] { ++runs; });
  CancelRegistration on_child = child.OnCancel([&] { ++runs; });
  // runs is a plain int checked right after cancel(), so both the parent's and the child's
  // callbacks must have finished inside this one call.
  cancel();
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, StopPreventsTheCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  // Four registrations are made. The first is stopped explicitly, the second is unregistered by
  // leaving its scope, and the third is unregistered when move-assignment replaces it. Only the
  // +100 callback survives, so runs ends at 100.
  CancelRegistration stopped = ctx.OnCancel([&] { ++runs; });
  {
    CancelRegistration destroyed = ctx.OnCancel([&] { ++runs; });
  }
  CancelRegistration replaced = ctx.OnCancel([&] { ++runs; });
  replaced = ctx.OnCancel([&] { runs += 100; });

  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  EXPECT_EQ(runs, 100);
}

TEST(ContextTest, StopOnBackgroundReleasesTheCallback) {
  auto token = std::make_shared<int>(0);
  // Background never cancels, so only Stop() frees the callback. The token's count drops from 2 to
  // 1 because the stored copy inside the lambda is destroyed.
  CancelRegistration registration = Context::Background().OnCancel([token] {});
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(registration.Stop());
  EXPECT_EQ(token.use_count(), 1);
}

// The canceller runs the callback, which signals started and then blocks on release. Stop() is
// called during that window and must wait for the callback to finish, return false, and see
// finished already set.
TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  CancelRegistration registration = ctx.OnCancel([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });

  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);

  // stop_result starts as true so that a Stop() that never wrote it still fails the check.
  bool stop_result = true;
  bool finished_when_stop_returned = false;
  std::thread stopper([&] {
    stop_result = registration.Stop();
    finished_when_stop_returned = finished.load();
  });
  // Gives a Stop that does not wait a chance to return early; the outcome does not depend on it.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();
  canceller.join();

  EXPECT_FALSE(stop_result);
  EXPECT_TRUE(finished_when_stop_returned);
}

TEST(ContextTest, StopFromInsideTheCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CancelRegistration registration;
  std::optional<bool> inner_result;
  // registration is declared first so the lambda can reach it by reference. Stop() called from
  // inside the running callback must return false at once instead of waiting on itself.
  registration = ctx.OnCancel([&] { inner_result = registration.Stop(); });
  cancel();
  ASSERT_TRUE(inner_result.has_value());
  EXPECT_FALSE(*inner_result);
}

TEST(ContextTest, CallbackMayUseTheContextAndCreateChildren) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool child_done = false;
  // Inside the callback the context already reports ErrCanceled, and a child created there is born
  // done.
  CancelRegistration registration = ctx.OnCancel([&, ctx = ctx] {
    auto [child, cancel_child] = Context::WithCancel(ctx);
    child_done = child.Done() && Is(ctx.Err(), ErrCanceled);
  });
  cancel();
  EXPECT_TRUE(child_done);
}

// Eight threads, 200 rounds each, race child creation, registration, self-cancel (every third
// round) and Stop() against the root's cancel. Each of the 1600 callbacks must be counted exactly
// once, either as run or as stopped.
TEST(ContextTest, ConcurrentChildrenCallbacksAndCancel) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> runs = 0;
  std::atomic<int> stopped = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < kRounds; ++i) {
        auto [child, cancel_child] = Context::WithCancel(root);
        CancelRegistration registration = child.OnCancel([&] { ++runs; });
        if (i % 3 == 0) cancel_child();
        if (registration.Stop()) ++stopped;
      }
    });
  }
  cancel();
  for (std::thread& thread : threads) thread.join();
  // Every callback either ran exactly once or was stopped first.
  EXPECT_EQ(runs.load() + stopped.load(), kThreads * kRounds);
}

TEST(WaitGroupTest, WaitReturnsAfterEveryDone) {
  constexpr int kTasks = 16;
  WaitGroup group;
  std::atomic<int> finished = 0;
  std::vector<std::thread> tasks;
  // Add runs before any thread starts, so Wait() cannot see a zero count early.
  group.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      ++finished;
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(finished.load(), kTasks);
  for (std::thread& task : tasks) task.join();
  // A second Wait() on a counter already at zero returns immediately.
  group.Wait();  // already zero
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  // Other tests leave the timer thread running; forking it is only safe in this style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Done() with no matching Add drives the counter below zero, which must abort with this message.
  EXPECT_DEATH(
      {
        WaitGroup group;
        group.Done();
      },
      "negative WaitGroup counter");
}

TEST(IoRuntimeTest, RunsHandlersOnItsThreadsAndJoinsOnDestruction) {
  std::atomic<int> ran = 0;
  WaitGroup group;
  constexpr int kHandlers = 100;
  group.Add(kHandlers);
  {
    // Three runtime threads run 100 posted handlers. group.Wait() keeps the runtime alive until
    // all handlers have run, and leaving the scope then destroys it. DefaultThreads() must report
    // at least 2.
    IoRuntime runtime(3);
    for (int i = 0; i < kHandlers; ++i) {
      asio::post(runtime.context(), [&] {
        ++ran;
        group.Done();
      });
    }
    group.Wait();
  }
  EXPECT_EQ(ran.load(), kHandlers);
  EXPECT_GE(IoRuntime::DefaultThreads(), 2U);
}

TEST(IoRuntimeTest, SurvivesAThrowingHandler) {
  // With one thread, the second handler can only run if the thread survives the exception thrown
  // by the first.
  IoRuntime runtime(1);
  asio::post(runtime.context(), [] { throw std::runtime_error("boom"); });
  std::promise<void> next;
  asio::post(runtime.context(), [&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(kGenerous), std::future_status::ready);
}

}  // namespace
}  // namespace brae::base
