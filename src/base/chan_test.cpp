/*
 * Tests Chan first in one thread for order, capacity and close, then with std::async threads for
 * blocking behaviour. A 20 ms wait that times out is taken as a sign that a call is still blocked.
 * kGenerous bounds how long a call may take to finish. ReadyOrClose closes the channel on a
 * timeout, so a stuck thread can return instead of hanging the test when the future is destroyed.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brae::base {
namespace {

using namespace std::chrono_literals;

// This long bound is reached only when a test is already failing.
constexpr auto kGenerous = 10s;

// Waits for `future`; on a timeout closes `chan` first, so a stuck thread can still finish.
template <typename T, typename U>
bool ReadyOrClose(std::future<T>& future, Chan<U>& chan) {
  if (future.wait_for(kGenerous) == std::future_status::ready) return true;
  // A future from std::async waits for its thread when destroyed, so without this Close a Send or
  // Recv stuck forever would hang the test at scope exit.
  chan.Close();
  return false;
}

TEST(ChanTest, DeliversInOrderAndRespectsCapacity) {
  Chan<int> chan(2);
  EXPECT_TRUE(chan.TrySend(1));
  EXPECT_TRUE(chan.Send(2));
  // With 1 and 2 queued, the channel of capacity 2 is full.
  EXPECT_FALSE(chan.TrySend(3));
  EXPECT_EQ(chan.Recv(), 1);
  EXPECT_EQ(chan.TryRecv(), 2);
  EXPECT_EQ(chan.TryRecv(), std::nullopt);
}

TEST(ChanTest, ZeroCapacityHoldsOneValue) {
  // A capacity of 0 is raised to 1, so exactly one value fits.
  Chan<int> chan(0);
  EXPECT_TRUE(chan.TrySend(1));
  EXPECT_FALSE(chan.TrySend(2));
}

TEST(ChanTest, MovesValuesThrough) {
  Chan<std::unique_ptr<std::string>> chan(1);
  ASSERT_TRUE(chan.Send(std::make_unique<std::string>("moved")));
  const auto value = chan.Recv();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, "moved");
}

TEST(ChanTest, CloseWakesABlockedRecv) {
  Chan<int> chan(1);
  auto receiver = std::async(std::launch::async, [&] { return chan.Recv(); });
  EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
  chan.Close();
  ASSERT_EQ(receiver.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(receiver.get(), std::nullopt);
}

TEST(ChanTest, QueuedValuesSurviveClose) {
  Chan<int> chan(3);
  ASSERT_TRUE(chan.Send(1));
  ASSERT_TRUE(chan.Send(2));
  chan.Close();
  EXPECT_TRUE(chan.Closed());
  EXPECT_FALSE(chan.Send(3));
  EXPECT_FALSE(chan.TrySend(3));
  EXPECT_EQ(chan.Recv(), 1);
  // Background is never cancelled, so this Recv behaves like the plain one.
  EXPECT_EQ(chan.Recv(Context::Background()), 2);
  // A closed and drained channel returns nullopt at once, without blocking.
  EXPECT_EQ(chan.Recv(), std::nullopt);
  EXPECT_EQ(chan.TryRecv(), std::nullopt);
}

TEST(ChanTest, RecvWithContextGivesUpOnCancel) {
  Chan<int> chan(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The lambda captures its own copy of the context.
  auto receiver = std::async(std::launch::async, [&, ctx = ctx] { return chan.Recv(ctx); });
  EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_TRUE(ReadyOrClose(receiver, chan));
  EXPECT_EQ(receiver.get(), std::nullopt);
  // The channel itself is untouched.
  EXPECT_FALSE(chan.Closed());
  EXPECT_TRUE(chan.TrySend(7));
  EXPECT_EQ(chan.Recv(), 7);
}

TEST(ChanTest, RecvWithContextGivesUpOnDeadlineAndWhenAlreadyDone) {
  Chan<int> chan(1);
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 20ms);
  auto receiver = std::async(std::launch::async, [&, ctx = timed] { return chan.Recv(ctx); });
  ASSERT_TRUE(ReadyOrClose(receiver, chan));
  EXPECT_EQ(receiver.get(), std::nullopt);

  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A context that is already done makes Recv return at once with nothing queued.
  EXPECT_EQ(chan.Recv(done), std::nullopt);
}

TEST(ChanTest, RecvWithContextGetsAValueSentLater) {
  Chan<int> chan(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto receiver = std::async(std::launch::async, [&, ctx = ctx] { return chan.Recv(ctx); });
  // The Send may land before or after the receiver starts waiting; either order must yield 42.
  ASSERT_TRUE(chan.Send(42));
  ASSERT_EQ(receiver.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 42);
}

TEST(ChanTest, SendBlocksWhileFullUntilARecv) {
  Chan<int> chan(1);
  ASSERT_TRUE(chan.Send(1));
  std::atomic<bool> sent = false;
  auto sender = std::async(std::launch::async, [&] {
    const bool ok = chan.Send(2);
    sent = true;
    return ok;
  });
  EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
  // `sent` becomes true only after Send returns, so false here means it is still blocked.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(chan.Recv(), 1);
  ASSERT_TRUE(ReadyOrClose(sender, chan));
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(chan.Recv(), 2);
}

TEST(ChanTest, CloseReleasesABlockedSend) {
  Chan<int> chan(1);
  ASSERT_TRUE(chan.Send(1));
  auto sender = std::async(std::launch::async, [&] { return chan.Send(2); });
  // Close may even run before the sender calls Send; either way Send returns false.
  chan.Close();
  ASSERT_EQ(sender.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(chan.Recv(), 1);
  EXPECT_EQ(chan.Recv(), std::nullopt);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  // 8000 values through a capacity of 8 make producers block often.
  constexpr int kPerProducer = 2000;
  Chan<int> chan(8);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      // ASSERT in a thread lambda returns only from that lambda, not from the test.
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(chan.Send(i));
    });
  }
  std::atomic<long long> sum = 0;
  std::atomic<int> count = 0;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c, ctx = ctx] {
      for (;;) {
        // Half the consumers use the context form; `ctx` is never cancelled, so every consumer
        // stops only once the channel is closed and drained.
        const std::optional<int> value = c % 2 == 0 ? chan.Recv() : chan.Recv(ctx);
        if (!value) return;
        sum += *value;
        ++count;
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Closing only after every producer has joined ensures no Send fails; consumers drain what is
  // left and then get nullopt.
  chan.Close();
  for (std::thread& consumer : consumers) consumer.join();

  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each producer sends 1..2000, which sums to 2000·2001/2 = 2001000, so four give 8004000;
  // together with the count this catches lost or duplicated values.
  EXPECT_EQ(sum.load(), static_cast<long long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace brae::base
