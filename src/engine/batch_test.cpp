// Batched racing and pre-warming, seen through the engine's Connect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_fakes_test.h"
#include "race/fake_dial_test.h"

namespace brae::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using race::testing::FakeDialer;
using race::testing::Plan;
using race::testing::Script;
using testing::Eventually;
using testing::FakeClock;
using testing::FakeWarmer;
using testing::Node;

// Far enough that only a lost batch can launch the next one within a test.
constexpr auto kNever = 1h;

// Single digits are padded so the names sort in index order: Name(3) is "n03" and Name(12) is
// "n12". LostReason sorts its parts, so the expected error texts depend on this.
std::string Name(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }

// Candidates n00, n01, ... with falling weights, so batches are n00-n02, n03-n05, ...
std::vector<Cand> Falling(int count) {
  std::vector<Cand> cands;
  for (int i = 0; i < count; ++i) {
    // The weights fall by 0.05 per index, so n00 is 0.9, n01 is 0.85 and n13 is 0.25. Each is
    // lower than the one before, which fixes the order of the batches.
    cands.push_back({Name(i), "hy2", 0.9 - 0.05 * i});
  }
  return cands;
}

// Returns the nodes with indices from `from` up to but not including `to`, e.g. (cands, 0, 12)
// gives n00 through n11. Both indices must lie within cands.
std::vector<std::string> Names(const std::vector<Cand>& cands, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back(cands[static_cast<std::size_t>(i)].node);
  return names;
}

// Manual mode makes connect skip the pre-warm thread, so dial counts stay exact. SetMode returns
// an empty error on success.
std::shared_ptr<Engine> ManualEngine(const race::DialFunc& dial, base::Duration stagger) {
  auto engine = Engine::New(dial, Options{.raceStagger = stagger});
  EXPECT_FALSE(engine->SetMode("manual"));
  return engine;
}

// With a stagger of kNever, all three starting proves that one batch of three launches at once.
// The two held losers are reported in the warm pool in candidate order.
TEST(EngineBatchTest, ThreeCandidatesRaceAtOnce) {
  auto dialer = FakeDialer::New();
  const auto cands = Falling(3);
  for (const auto& cand : cands) dialer->Set(cand.node, Plan::kHold);
  const auto engine = ManualEngine(dialer->Func(), kNever);
  auto connecting = std::async(std::launch::async, [&] { return engine->Connect(cands); });
  ASSERT_TRUE(dialer->WaitStarted(3));  // no stagger
  dialer->Release("n02", true);
  auto [status, err] = connecting.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(status.node, "n02");
  EXPECT_THAT(status.warmPool, ElementsAre("n00", "n01"));
  // Releasing the held dials lets them finish, so every connection can be checked as closed
  // exactly once.
  dialer->Release("n00", false);
  dialer->Release("n01", false);
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

// None of the first three succeed and the stagger never fires, so n03 can start only because the
// lost batch launches the next one. Its port is read through the connection.
TEST(EngineBatchTest, ALostBatchLaunchesTheNextAtOnce) {
  auto dialer = FakeDialer::New();
  const auto cands = Falling(4);
  for (int i = 0; i < 3; ++i) dialer->Set(cands[static_cast<std::size_t>(i)].node, Plan::kFail);
  dialer->Set("n03", Script{.port = 19103});
  const auto engine = ManualEngine(dialer->Func(), kNever);
  auto [status, err] = engine->Connect(cands);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status.node, "n03");
  EXPECT_EQ(status.socksPort, 19103);
  const auto started = dialer->started();
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[3], "n03");
  engine->Disconnect();
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

// Fourteen failing candidates, but only twelve are dialled, which is four batches of three. n12
// and n13 are never started, and the error lists the twelve losers in sorted order.
TEST(EngineBatchTest, AtMostFourBatchesAreDialled) {
  auto dialer = FakeDialer::New();
  const auto cands = Falling(14);
  for (const auto& cand : cands) dialer->Set(cand.node, Script{.plan = Plan::kFail, .error = "no"});
  const auto engine = ManualEngine(dialer->Func(), kNever);
  auto [status, err] = engine->Connect(cands);
  std::string want = "all candidates failed: ";
  for (int i = 0; i < 12; ++i) want += (i == 0 ? "" : "; ") + Name(i) + ": no";
  EXPECT_EQ(err.Text(), want);
  EXPECT_EQ(status.state, State::kFailed);
  EXPECT_THAT(dialer->started(), UnorderedElementsAreArray(Names(cands, 0, 12)));
}

// The first batch blocks forever. The second is started by the 50 ms timer, and then six times the
// stagger passes with no third batch, because the timer waits while two batches are in flight.
// Losing the second batch starts the third at once.
TEST(EngineBatchTest, StaggeredBatchesWhileTheFirstHangs) {
  auto dialer = FakeDialer::New();
  const auto cands = Falling(9);
  for (int i = 0; i < 3; ++i) dialer->Set(cands[static_cast<std::size_t>(i)].node, Plan::kBlock);
  for (int i = 3; i < 6; ++i) dialer->Set(cands[static_cast<std::size_t>(i)].node, Plan::kHold);
  for (int i = 6; i < 9; ++i) dialer->Set(cands[static_cast<std::size_t>(i)].node, Plan::kHold);
  constexpr auto kStagger = 50ms;
  const auto engine = ManualEngine(dialer->Func(), kStagger);

  auto connecting = std::async(std::launch::async, [&] { return engine->Connect(cands); });
  ASSERT_TRUE(dialer->WaitStarted(6));  // the second batch, by the timer
  EXPECT_THAT(dialer->started(), UnorderedElementsAreArray(Names(cands, 0, 6)));
  std::this_thread::sleep_for(kStagger * 6);
  EXPECT_EQ(dialer->started().size(), 6u);  // two batches in flight: the timer waits

  for (const auto& node : Names(cands, 3, 6)) dialer->Release(node, false);
  ASSERT_TRUE(dialer->WaitStarted(9));  // the second batch lost: the third starts
  dialer->Release("n07", true);
  auto [status, err] = connecting.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status.node, "n07");
  dialer->Release("n06", false);
  dialer->Release("n08", false);

  // After n07 wins, the dialer goes idle, which means the blocked first-batch dials returned once
  // the race stopped them.
  ASSERT_TRUE(dialer->WaitIdle());  // the hanging first batch was told to stop
  EXPECT_EQ(dialer->started().size(), 9u);
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

// d is weighted 0.2 but is the only node offering "reality", so preferring that protocol puts it
// first. The batch is then d, a and b, and c is never dialled.
TEST(EngineBatchTest, PreferredProtocolComesFirst) {
  auto dialer = FakeDialer::New();
  for (const char* node : {"a", "b", "c", "d"}) dialer->Set(node, Plan::kHold);
  const auto engine = ManualEngine(dialer->Func(), kNever);
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9), Node("b", 0.8), Node("c", 0.7),
                                 Node("d", 0.2, {"hy2", "reality"})}));
  auto connecting =
      std::async(std::launch::async, [&] { return engine->ExportConnectRegistered("reality"); });
  ASSERT_TRUE(dialer->WaitStarted(3));
  dialer->Release("d", true);
  auto [text, err] = connecting.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(engine->Status().node, "d");
  EXPECT_EQ(engine->Status().protocol, "reality");
  EXPECT_THAT(dialer->started(), UnorderedElementsAreArray({"d", "a", "b"}));
  dialer->Release("a", false);
  dialer->Release("b", false);
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
  EXPECT_EQ(dialer->started().size(), 3u);  // c never
}

TEST(EngineBatchTest, DisconnectStopsFurtherBatches) {
  struct Case {
    const char* name;
    bool firstWins;
  };
  // Both cases disconnect while the first batch is held. Whether n00 wins or all three lose, n03
  // is never dialled.
  for (const Case c : {Case{"the running batch loses", false}, Case{"it wins", true}}) {
    SCOPED_TRACE(c.name);
    auto dialer = FakeDialer::New();
    const auto cands = Falling(4);
    for (const auto& cand : cands) dialer->Set(cand.node, Plan::kHold);
    const auto engine = ManualEngine(dialer->Func(), kNever);
    auto connecting = std::async(std::launch::async, [&] { return engine->Connect(cands); });
    ASSERT_TRUE(dialer->WaitStarted(3));
    engine->Disconnect();
    dialer->Release("n00", c.firstWins);
    dialer->Release("n01", false);
    dialer->Release("n02", false);
    auto [status, err] = connecting.get();
    if (c.firstWins) {
      // A race that was already running still installs its winner.
      ASSERT_FALSE(err);
      EXPECT_EQ(engine->Status().state, State::kConnected);
      EXPECT_EQ(engine->Status().node, "n00");
    } else {
      // The lost batch would have launched the next one at once.
      EXPECT_EQ(err.Text(), "all candidates failed: n00: refused; n01: refused; n02: refused");
      EXPECT_EQ(status.state, State::kFailed);
    }
    EXPECT_EQ(dialer->started().size(), 3u);
    engine->Disconnect();
    EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
  }
}

// The dial function disconnects from inside the first dial, long before the 500 ms stagger. engine
// is captured by reference, so it is assigned before Connect starts.
TEST(EngineBatchTest, DisconnectStopsTheStaggerTimer) {
  auto dialer = FakeDialer::New();
  const auto cands = Falling(4);
  for (const auto& cand : cands) dialer->Set(cand.node, Plan::kHold);
  constexpr auto kStagger = 500ms;
  std::shared_ptr<Engine> engine;
  // The first dial disconnects at once, well inside the first stagger.
  const race::DialFunc dial = [&engine, inner = dialer->Func()](const base::Context& ctx,
                                                               const race::Candidate& cand) {
    if (cand.node == "n00") engine->Disconnect();
    return inner(ctx, cand);
  };
  engine = ManualEngine(dial, kStagger);
  auto connecting = std::async(std::launch::async, [&] { return engine->Connect(cands); });
  ASSERT_TRUE(dialer->WaitStarted(3));
  // Three staggers pass, yet no fourth dial starts, because the disconnect stopped further
  // batches.
  std::this_thread::sleep_for(kStagger * 3);
  EXPECT_EQ(dialer->started().size(), 3u);  // the timer fired, but the engine stopped racing

  for (const char* node : {"n00", "n01", "n02"}) dialer->Release(node, false);
  auto [status, err] = connecting.get();
  EXPECT_EQ(err.Text(), "all candidates failed: n00: refused; n01: refused; n02: refused");
  EXPECT_EQ(dialer->started().size(), 3u);
  EXPECT_EQ(engine->Status().state, State::kFailed);
}

// The two batches win at nearly the same time on two threads, and ten rounds vary the
// interleaving. One winner stays open and every other connection, including the second winner, is
// closed exactly once.
TEST(EngineBatchTest, TwoBatchesWinningTogetherKeepOne) {
  for (int round = 0; round < 10; ++round) {
    auto dialer = FakeDialer::New();
    const auto cands = Falling(6);
    for (const auto& cand : cands) dialer->Set(cand.node, Plan::kHold);
    const auto engine = ManualEngine(dialer->Func(), 10ms);
    auto connecting = std::async(std::launch::async, [&] { return engine->Connect(cands); });
    ASSERT_TRUE(dialer->WaitStarted(6));
    for (const char* node : {"n01", "n02", "n04", "n05"}) dialer->Release(node, false);
    std::thread other([&] { dialer->Release("n03", true); });
    dialer->Release("n00", true);
    other.join();
    auto [status, err] = connecting.get();
    ASSERT_FALSE(err);
    ASSERT_TRUE(status.node == "n00" || status.node == "n03") << status.node;
    ASSERT_TRUE(dialer->WaitIdle());
    const auto live = dialer->connOf(status.node);
    EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(live); }));
    engine->Disconnect();
    EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
  }
}

// Auto mode with a warmer. b's failure is recorded, and c, released after a has already won,
// counts as healthy. The pre-warm therefore receives the winner followed by c.
TEST(EnginePrewarmTest, WarmsTheWinnerAndTheNextHealthyCandidate) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Plan::kSucceed);
  dialer->Set("b", Plan::kFail);
  dialer->Set("c", Plan::kHold);
  const auto engine = Engine::New(dialer->Func());
  const auto warmer = std::make_shared<FakeWarmer>();
  engine->SetWarmer(warmer);
  auto [status, err] = engine->Connect({{"a", "hy2", 0.9}, {"b", "hy2", 0.8}, {"c", "reality", 0.7}});
  ASSERT_FALSE(err);
  EXPECT_EQ(status.node, "a");
  dialer->Release("c", true);  // comes up late: not a failure
  ASSERT_TRUE(warmer->WaitCalls(1));
  EXPECT_THAT(warmer->Calls(), ElementsAre(ElementsAre("a", "c")));
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

// Arm b gets alpha 1, beta 3 and one sample, a poor record, so it is left out of the pre-warm even
// though its dial succeeded.
TEST(EnginePrewarmTest, SkipsNodesWithAPoorRecord) {
  auto dialer = FakeDialer::New();
  for (const char* node : {"b", "c", "d"}) dialer->Set(node, Plan::kHold);
  const auto selector = bandit::NewSelector(1);
  auto poor = selector->Arm("b", "S1");
  poor->alpha = 1;
  poor->beta = 3;
  poor->samples = 1;
  const auto engine = Engine::New(dialer->Func(), Options{.selector = selector});
  const auto warmer = std::make_shared<FakeWarmer>();
  engine->SetWarmer(warmer);
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 0.9}, {"b", "hy2", 0.8}, {"c", "hy2", 0.7}}).second);
  for (const char* node : {"b", "c"}) dialer->Release(node, true);
  ASSERT_TRUE(warmer->WaitCalls(1));
  EXPECT_THAT(warmer->Calls(), ElementsAre(ElementsAre("a", "c")));
  const auto arms = selector->Snapshot();
  EXPECT_TRUE(arms.contains("c"));   // looked at, so created
  EXPECT_FALSE(arms.contains("a"));  // the winner is not looked up
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

// The refill spacing is left at its default, so 10 s after a pre-warm a second one reads the clock
// and gives up, while a third at 20 s warms again.
TEST(EnginePrewarmTest, AtMostOnceInTheSpacing) {
  auto dialer = FakeDialer::New();
  FakeClock clock;
  const auto engine = Engine::New(dialer->Func(), Options{.now = clock.Func()});
  const auto warmer = std::make_shared<FakeWarmer>();
  engine->SetWarmer(warmer);

  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  ASSERT_TRUE(clock.WaitReads(1));
  ASSERT_TRUE(warmer->WaitCalls(1));

  clock.Advance(10s);
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  ASSERT_TRUE(clock.WaitReads(2));  // the second pre-warm has looked and given up
  EXPECT_EQ(warmer->Calls().size(), 1u);

  clock.Advance(10s);
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  ASSERT_TRUE(warmer->WaitCalls(2));
  EXPECT_THAT(warmer->Calls(), ElementsAre(ElementsAre("a"), ElementsAre("a")));
  engine->Disconnect();
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

// A manual connect to a warms nothing, and after switching back to auto, b is warmed. The 300 ms
// sleep outlasts the 250 ms settle wait, so a late pre-warm of a would have appeared.
TEST(EnginePrewarmTest, ManualModeWarmsNothing) {
  auto dialer = FakeDialer::New();
  FakeClock clock;
  const auto engine = Engine::New(dialer->Func(), Options{.now = clock.Func()});
  const auto warmer = std::make_shared<FakeWarmer>();
  engine->SetWarmer(warmer);
  ASSERT_FALSE(engine->SetMode("manual"));
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  ASSERT_FALSE(engine->SetMode("auto"));
  ASSERT_FALSE(engine->Connect({{"b", "hy2", 1}}).second);
  ASSERT_TRUE(warmer->WaitCalls(1));
  std::this_thread::sleep_for(300ms);  // longer than any pre-warm waits for its race
  EXPECT_THAT(warmer->Calls(), ElementsAre(ElementsAre("b")));
  engine->Disconnect();
}

}  // namespace
}  // namespace brae::engine
