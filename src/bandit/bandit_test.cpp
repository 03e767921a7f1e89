#include "bandit/bandit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brae::bandit {
namespace {

TEST(BanditTest, ArmIsSharedPerNodeAndScenario) {
  Selector selector(1);
  const auto first = selector.Arm("jp-01", "S1");
  EXPECT_EQ(selector.Arm("jp-01", "S1"), first);
  const auto other = selector.Arm("jp-01", "S2");
  EXPECT_NE(other, first);
  EXPECT_EQ(other->scenario, "S2");

  const Snapshot snapshot = selector.Snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.at("jp-01").size(), 2u);
}

TEST(BanditTest, FreshArmIsAUniformPrior) {
  Selector selector(7);
  const auto arm = selector.Arm("us-01", "S1");
  EXPECT_EQ(arm->node, "us-01");
  EXPECT_EQ(arm->scenario, "S1");
  EXPECT_EQ(arm->alpha, 1.0);
  EXPECT_EQ(arm->beta, 1.0);
  EXPECT_EQ(arm->rttEWMA, 0.0);
  EXPECT_EQ(arm->samples, 0);
  EXPECT_EQ(MeanSuccess(*arm), 0.5);
}

TEST(BanditTest, MeanSuccess) {
  struct Case {
    double alpha, beta, mean;
  };
  for (const Case c : {Case{1, 4, 0.2}, Case{0, 0, 0.5}, Case{3, 1, 0.75}, Case{0, 2, 0}}) {
    EXPECT_DOUBLE_EQ(MeanSuccess(Arm{.alpha = c.alpha, .beta = c.beta}), c.mean);
  }
}

TEST(BanditTest, SeedZeroMeansOne) {
  EXPECT_EQ(Selector(0).seed(), 1);
  EXPECT_EQ(Selector(1).seed(), 1);
  EXPECT_EQ(NewSelector(42)->seed(), 42);
  const auto selector = NewSelector(0);
  EXPECT_EQ(selector->maxWeightDelta, 0.2);
  EXPECT_EQ(selector->minIntervalSec, 60);
  EXPECT_EQ(selector->temperature, 0.3);
}

TEST(BanditTest, SnapshotIsADeepCopy) {
  Selector selector(1);
  EXPECT_TRUE(selector.Snapshot().empty());

  const auto arm = selector.Arm("th-01", "S1");
  const Snapshot before = selector.Snapshot();
  arm->alpha = 9;
  arm->samples = 3;
  selector.Arm("tcn-01", "S1");
  EXPECT_EQ(before.at("th-01").at("S1").alpha, 1.0);
  EXPECT_EQ(before.at("th-01").at("S1").samples, 0);
  EXPECT_FALSE(before.contains("tcn-01"));
  EXPECT_EQ(selector.Snapshot().at("th-01").at("S1").alpha, 9.0);
}

TEST(BanditTest, ArmJSONKeys) {
  const Arm arm{.node = "jp-01", .scenario = "S1", .alpha = 2, .beta = 1.5, .rttEWMA = 0.25,
                .samples = 3};
  EXPECT_EQ(base::EncodeJSON(ToJSON(arm)),
            R"({"node":"jp-01","scenario":"S1","alpha":2,"beta":1.5,"rtt_ewma":0.25,"samples":3})");
}

}  // namespace
}  // namespace brae::bandit
