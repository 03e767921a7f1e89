#include "race/race.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "race/fake_dial_test.h"

namespace brae::race {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing::FakeDialer;
using testing::kGenerous;
using testing::Plan;
using testing::Script;
using namespace std::chrono_literals;

// Records what KeepWarm was told.
struct WarmLog {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;  // guarded by mu

  race::Options With(int max = 0) {
    return {.maxCandidates = max, .keepWarm = [this](const std::vector<std::string>& nodes) {
              std::lock_guard lock(mu);
              calls.push_back(nodes);
            }};
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

std::vector<std::string> Nodes(const std::vector<Attempt>& attempts) {
  std::vector<std::string> nodes;
  for (const auto& attempt : attempts) nodes.push_back(attempt.candidate.node);
  return nodes;
}

TEST(RaceTest, DialsTheBestCandidatesInStableOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    int max;
    std::vector<std::string> raced;  // race order; the first is made to win
  };
  const std::vector<Case> cases = {
      {"default three, ties by node",
       {{"e", "", 0.9}, {"b", "", 0.5}, {"a", "", 0.5}, {"c", "", 0.3}, {"d", "", 0.1}},
       0,
       {"e", "a", "b"}},
      {"negative means three",
       {{"d", "", 0.1}, {"c", "", 0.3}, {"b", "", 0.5}, {"a", "", 0.7}},
       -1,
       {"a", "b", "c"}},
      {"two", {{"b", "", 0.5}, {"a", "", 0.5}, {"c", "", 0.9}}, 2, {"c", "a"}},
      {"fewer than the limit", {{"y", "", 0.2}, {"x", "", 0.2}}, 5, {"x", "y"}},
      {"nan sorts last", {{"n", "", nan}, {"z", "", 0}, {"m", "", 1}}, 2, {"m", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = FakeDialer::New();
    for (const auto& cand : c.candidates) dialer->Set(cand.node, Plan::kHold);
    const std::vector<Candidate> before = c.candidates;
    WarmLog warm;

    auto racing = std::async(std::launch::async, [&] {
      return Dial(base::Context::Background(), c.candidates, dialer->Func(), warm.With(c.max));
    });
    ASSERT_TRUE(dialer->WaitStarted(c.raced.size()));
    dialer->Release(c.raced.front(), true);
    auto [result, err] = racing.get();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(result && result->conn);
    EXPECT_EQ(result->candidate.node, c.raced.front());

    const std::vector<std::string> rest(c.raced.begin() + 1, c.raced.end());
    EXPECT_THAT(warm.Calls(), ElementsAre(rest));
    for (const auto& node : rest) dialer->Release(node, false);
    EXPECT_THAT(Nodes(result->Wait()), UnorderedElementsAreArray(rest));
    EXPECT_THAT(dialer->started(), UnorderedElementsAreArray(c.raced));

    ASSERT_EQ(c.candidates.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(c.candidates[i].node, before[i].node);  // the caller's list is untouched
    }
    EXPECT_TRUE(dialer->ClosedOnceExcept(result->conn));
  }
}

TEST(RaceTest, OneCandidateIsDialledWithoutKeepWarm) {
  auto dialer = FakeDialer::New();
  WarmLog warm;
  auto [result, err] =
      Dial(base::Context::Background(), {{"solo", "hy2", 0.4}}, dialer->Func(), warm.With());
  ASSERT_FALSE(err);
  ASSERT_TRUE(result && result->conn);
  EXPECT_EQ(result->conn->Node(), "solo");
  EXPECT_EQ(result->candidate.protocol, "hy2");
  EXPECT_THAT(result->Wait(), IsEmpty());
  EXPECT_THAT(warm.Calls(), IsEmpty());
  EXPECT_TRUE(dialer->ClosedOnceExcept(result->conn));
}

TEST(RaceTest, NothingToDial) {
  auto dialer = FakeDialer::New();
  auto [none, err] = Dial(base::Context::Background(), {}, dialer->Func());
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err.SameAs(ErrNoCandidates));
  EXPECT_EQ(err.Text(), "race: no candidates");

  auto [no_dialer, nil_err] = Dial(base::Context::Background(), {{"a", "", 1}}, DialFunc{});
  EXPECT_EQ(no_dialer, nullptr);
  EXPECT_EQ(nil_err.Text(), "race: nil DialFunc");
  EXPECT_FALSE(base::Is(nil_err, ErrNoCandidates));
  EXPECT_TRUE(dialer->started().empty());
}

TEST(RaceTest, EveryCandidateFails) {
  for (const int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    auto dialer = FakeDialer::New();
    std::vector<Candidate> candidates;
    for (int i = 0; i < n; ++i) {
      const std::string node = "n" + std::to_string(i);
      dialer->Set(node, Script{.plan = Plan::kFail, .error = "e" + std::to_string(i)});
      candidates.push_back({node, "", 0.5});
    }
    auto [result, err] = Dial(base::Context::Background(), candidates, dialer->Func());
    EXPECT_TRUE(base::Is(err, ErrAllFailed));
    EXPECT_EQ(err.Text(), base::Sprintf("race: all candidates failed (%d tried)", n));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->conn, nullptr);
    ASSERT_EQ(result->losers.size(), static_cast<std::size_t>(n));
    for (const auto& loser : result->losers) {
      EXPECT_EQ(loser.err.Text(), "e" + loser.candidate.node.substr(1));
      EXPECT_FALSE(loser.cancelled);
    }
    EXPECT_TRUE(result->WaitFor(base::Duration::zero()));  // already settled
    EXPECT_EQ(result->Wait().size(), static_cast<std::size_t>(n));
  }
}

TEST(RaceTest, CallerEndWinsAndClosesWhatArrives) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto dialer = FakeDialer::New();
    dialer->Set("blocked", Plan::kBlock);
    dialer->Set("late", Plan::kHold);
    dialer->Set("failed", Plan::kFail);
    auto [ctx, cancel] = c.deadline ? base::Context::WithTimeout(base::Context::Background(), 50ms)
                                    : base::Context::WithCancel(base::Context::Background());
    auto racing = std::async(std::launch::async, [&, ctx = ctx] {
      return Dial(ctx, {{"blocked", "", 0.9}, {"late", "", 0.8}, {"failed", "", 0.7}},
                  dialer->Func());
    });
    ASSERT_TRUE(dialer->WaitStarted(3));
    if (!c.deadline) cancel();
    ASSERT_TRUE(dialer->WaitReturned("blocked"));  // told to stop by the race
    dialer->Release("late", true);                 // comes up after the caller gave up
    auto [result, err] = racing.get();
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(base::Is(err, c.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << err.Text();
    ASSERT_NE(dialer->connOf("late"), nullptr);
    EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
  }
}

TEST(RaceTest, LateSuccessAndCancellationAreReaped) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Plan::kSucceed);
  dialer->Set("b", Plan::kHold);
  dialer->Set("c", Plan::kBlock);
  auto [result, err] = Dial(base::Context::Background(),
                            {{"a", "", 0.9}, {"b", "", 0.8}, {"c", "", 0.7}}, dialer->Func());
  ASSERT_FALSE(err);
  ASSERT_TRUE(result && result->conn);
  EXPECT_EQ(result->candidate.node, "a");
  EXPECT_THAT(result->losers, IsEmpty());

  ASSERT_TRUE(dialer->WaitReturned("c"));
  EXPECT_FALSE(result->WaitFor(10ms));  // b is still out
  dialer->Release("b", true);
  const std::vector<Attempt> all = result->Wait();
  ASSERT_THAT(Nodes(all), UnorderedElementsAreArray({"b", "c"}));
  for (const Attempt& attempt : all) {
    SCOPED_TRACE(attempt.candidate.node);
    if (attempt.candidate.node == "c") {
      EXPECT_TRUE(attempt.cancelled);
      EXPECT_TRUE(base::Is(attempt.err, base::ErrCanceled));
      EXPECT_EQ(attempt.err.Text(), "dial c: context canceled");
    } else {
      EXPECT_FALSE(attempt.cancelled);  // a late success
      EXPECT_FALSE(attempt.err);
    }
  }
  EXPECT_TRUE(dialer->ClosedOnceExcept(result->conn));
  EXPECT_EQ(dialer->connOf("b")->closes(), 1);
  EXPECT_EQ(dialer->connOf("a")->closes(), 0);  // the caller's
}

TEST(RaceTest, GraceLetsALaterSuccessReplaceTheWinner) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Plan::kSucceed);
  dialer->Set("b", Plan::kHold);
  dialer->Set("c", Script{.plan = Plan::kHold, .error = "late failure"});
  // A dial task hands its outcome to the race and then ends; a's thread ending therefore
  // means a's success is queued ahead of anything released afterwards.
  auto aQueued = std::make_shared<std::promise<void>>();
  auto aQueuedSeen = aQueued->get_future();
  const DialFunc dial = [fake = dialer->Func(), aQueued](const base::Context& ctx, const Candidate& cand) {
    auto got = fake(ctx, cand);
    if (cand.node == "a") aQueued->set_value_at_thread_exit();
    return got;
  };
  auto racing = std::async(std::launch::async, [&] {
    return Dial(base::Context::Background(), {{"a", "", 0.9}, {"b", "", 0.8}, {"c", "", 0.7}},
                dial, Options{.winnerGrace = 2s});
  });
  ASSERT_EQ(aQueuedSeen.wait_for(kGenerous), std::future_status::ready);
  dialer->Release("b", true);
  dialer->Release("c", false);
  auto [result, err] = racing.get();
  ASSERT_FALSE(err);
  ASSERT_TRUE(result && result->conn);
  // b, the later success, replaced a, which was closed at once and recorded nowhere.
  EXPECT_EQ(result->candidate.node, "b");
  EXPECT_EQ(result->conn, dialer->connOf("b"));
  EXPECT_EQ(dialer->connOf("a")->closes(), 1);
  ASSERT_THAT(Nodes(result->losers), ElementsAre("c"));
  EXPECT_EQ(result->losers[0].err.Text(), "late failure");
  EXPECT_FALSE(result->losers[0].cancelled);
  EXPECT_THAT(Nodes(result->Wait()), ElementsAre("c"));
  EXPECT_TRUE(dialer->ClosedOnceExcept(result->conn));
}

TEST(RaceTest, KeepWarmNamesOtherNodesIncludingFailures) {
  auto dialer = FakeDialer::New();
  dialer->Set("n1", Plan::kSucceed);
  dialer->Set("n2", Plan::kFail);
  WarmLog warm;
  auto [result, err] = Dial(base::Context::Background(),
                            {{"n2", "", 0.5}, {"n1", "reality", 0.8}, {"n1", "hy2", 0.9}},
                            dialer->Func(), warm.With());
  ASSERT_FALSE(err);
  EXPECT_EQ(result->conn->Node(), "n1");
  EXPECT_THAT(warm.Calls(), ElementsAre(ElementsAre("n2")));
  result->Wait();
  EXPECT_TRUE(dialer->ClosedOnceExcept(result->conn));
}

TEST(RaceTest, ManyRacesCloseEveryLoserOnce) {
  // Mixed outcomes arriving in any order: only the winner stays open.
  for (int round = 0; round < 50; ++round) {
    auto dialer = FakeDialer::New();
    const std::vector<Plan> plans = {Plan::kSucceed, Plan::kSucceed, Plan::kFail, Plan::kBlock,
                                     Plan::kSucceed};
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const std::string node = "n" + std::to_string(i);
      dialer->Set(node, plans[(i + static_cast<std::size_t>(round)) % plans.size()]);
      candidates.push_back({node, "", 0.5});
    }
    auto [result, err] =
        Dial(base::Context::Background(), candidates, dialer->Func(), Options{.maxCandidates = 5});
    ASSERT_FALSE(err);
    ASSERT_TRUE(result && result->conn);
    EXPECT_EQ(result->Wait().size() + 1, 5u);  // every other candidate is accounted for
    EXPECT_TRUE(dialer->ClosedOnceExcept(result->conn));
    EXPECT_TRUE(dialer->WaitIdle());
  }
}

TEST(RaceTest, OptionalOperationsAreFoundAtRunTime) {
  auto conn = std::make_shared<testing::FakeConn>("n", "hy2", 19100, Timings{.total = 5ms});
  const Conn& plain = *conn;
  ASSERT_NE(As<const WithSocksPort>(plain), nullptr);
  EXPECT_EQ(As<const WithSocksPort>(plain)->SocksPort(), 19100);
  ASSERT_NE(As<const WithTimings>(plain), nullptr);
  EXPECT_EQ(As<const WithTimings>(plain)->Timings().total, 5ms);
  EXPECT_EQ(As<const WithUnwrap>(plain), nullptr);
  EXPECT_EQ(As<WithCloseReal>(*conn), nullptr);
}

}  // namespace
}  // namespace brae::race
