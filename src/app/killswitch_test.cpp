#include "app/killswitch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "app/session.h"
#include "app/state.h"
#include "base/context.h"
#include "base/files.h"

namespace brae::app {
namespace {

namespace fs = std::filesystem;
using killswitch::Plan;

// What the fake filter was asked to do, shared with the test after the slot owns the filter.
struct FirewallLog {
  std::vector<Plan> applied;
  int lifts = 0;
  int opens = 0;
  base::Error openError;
  base::Error applyError;
  bool up = false;
};

class FakeFirewall final : public killswitch::Firewall {
 public:
  explicit FakeFirewall(std::shared_ptr<FirewallLog> log) : log_(std::move(log)) {}
  base::Error Apply(const Plan& plan) override {
    if (log_->applyError) return log_->applyError;
    log_->applied.push_back(plan);
    log_->up = true;
    return {};
  }
  base::Error Lift() override {
    ++log_->lifts;
    log_->up = false;
    return {};
  }

 private:
  std::shared_ptr<FirewallLog> log_;
};

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.blocker.open = [log = log]() -> base::Result<std::unique_ptr<killswitch::Firewall>> {
      ++log->opens;
      if (log->openError) return log->openError;
      return std::unique_ptr<killswitch::Firewall>(std::make_unique<FakeFirewall>(log));
    };
    app.blocker.resolve = [](const std::string& entry) -> std::vector<std::string> {
      if (entry == "node.example:443") return {"198.51.100.7:443", "[2001:db8::7]:443"};
      if (entry == "gone.example:443") return {};
      return resolveNodeEntry(entry);
    };
    client->entries = {"127.0.0.5:8443", "node.example:443", "gone.example:443"};
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  void State(const std::string& state) { client->status = R"({"state":")" + state + R"("})"; }
  void On(bool on) {
    std::lock_guard lock(app.mu);
    app.killSwitch = on;
  }

  std::shared_ptr<testing::FakeClient> client = std::make_shared<testing::FakeClient>();
  App app{client, provisioning::Values{}};
  std::shared_ptr<FirewallLog> log = std::make_shared<FirewallLog>();
  fs::path dir;
};

TEST_F(KillSwitchTest, BlocksOnlyWhileOnAndNotConnected) {
  struct Case {
    bool on;
    std::string state;
    bool connecting;
    bool blocked;
  };
  const std::vector<Case> cases{
      {true, "idle", false, false},      {true, "connecting", false, true}, {true, "connected", false, false},
      {true, "switching", false, true},  {true, "failed", false, true},     {true, "idle", true, true},
      {true, "connected", true, true},   {false, "failed", false, false},   {false, "switching", false, false},
      {false, "idle", true, false},      {true, "", false, false},
  };
  for (const auto& c : cases) {
    On(c.on);
    State(c.state);
    app.connecting = c.connecting;
    reconcileKillSwitch(app);
    EXPECT_EQ(log->up, c.blocked) << c.state << " on=" << c.on << " connecting=" << c.connecting;
    EXPECT_EQ(killSwitchView(app).active, c.blocked) << c.state;
    EXPECT_EQ(stateDocument(app)["kill_switch"]["active"], c.blocked) << c.state;
  }
  app.connecting = false;
}

TEST_F(KillSwitchTest, LetsTheResolvedNodesTheLocalNetworkAndTheAdapterThrough) {
  On(true);
  State("failed");
  reconcileKillSwitch(app);
  ASSERT_EQ(log->applied.size(), 1u);
  const Plan& plan = log->applied.front();
  std::vector<std::string> nodes;
  for (const auto& node : plan.nodes) nodes.push_back(base::JoinHostPort(node.address.String(), std::to_string(node.port)));
  EXPECT_EQ(nodes, (std::vector<std::string>{"127.0.0.5:8443", "198.51.100.7:443", "[2001:db8::7]:443"}));
  std::vector<std::string> lan;
  for (const auto& prefix : plan.lan) lan.push_back(prefix.String());
  for (const std::string builtin : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fe80::/10"}) {
    EXPECT_NE(std::find(lan.begin(), lan.end(), builtin), lan.end()) << builtin;
  }
  EXPECT_EQ(plan.tunInterface, "Brae");

  // The same plan again changes nothing; a new node replaces the block in one step.
  reconcileKillSwitch(app);
  EXPECT_EQ(log->applied.size(), 1u);
  client->entries.push_back("203.0.113.9:8443");
  reconcileKillSwitch(app);
  ASSERT_EQ(log->applied.size(), 2u);
  EXPECT_EQ(log->applied.back().nodes.back().address.String(), "203.0.113.9");
  EXPECT_EQ(log->lifts, 0);

  // Connected again: nothing of it is left.
  State("connected");
  reconcileKillSwitch(app);
  EXPECT_FALSE(log->up);
  EXPECT_EQ(log->lifts, 1);
}

TEST_F(KillSwitchTest, AFilterThatCannotBeHadIsShownAndTheProgramCarriesOn) {
  log->openError = base::Error("killswitch: fwpuclnt.dll has no FwpmTransactionBegin0");
  On(true);
  State("failed");
  for (int i = 0; i < 3; ++i) reconcileKillSwitch(app);
  EXPECT_EQ(log->opens, 1) << "the same plan is not tried again on every recheck";
  const auto view = killSwitchView(app);
  EXPECT_FALSE(view.active);
  EXPECT_EQ(view.error, "killswitch: fwpuclnt.dll has no FwpmTransactionBegin0");

  // The next time it is needed it is tried again, and a success clears the message.
  log->openError = {};
  State("connected");
  reconcileKillSwitch(app);
  State("switching");
  reconcileKillSwitch(app);
  EXPECT_EQ(log->opens, 2);
  EXPECT_TRUE(killSwitchView(app).active);
  EXPECT_EQ(killSwitchView(app).error, "");

  log->applyError = base::Error("killswitch: nftables: Operation not permitted");
  client->entries.push_back("203.0.113.9:8443");
  reconcileKillSwitch(app);
  EXPECT_EQ(killSwitchView(app).error, "killswitch: nftables: Operation not permitted");
  EXPECT_TRUE(killSwitchView(app).active) << "a failed replacement keeps the block in force";
}

TEST_F(KillSwitchTest, TheSettingIsKeptWithTheSessionAndActsAtOnce) {
  dir = fs::temp_directory_path() / ("brae-killswitch-test-" + std::to_string(std::random_device{}()));
  app.sessionFile = dir / "brae" / "session.json";
  {
    std::lock_guard lock(app.mu);
    app.device = "dev-1";
  }
  State("failed");
  setKillSwitch(app, true);
  EXPECT_TRUE(log->up);
  EXPECT_NE(base::ReadFile(app.sessionFile).value().find(R"("kill_switch":true)"), std::string::npos);

  App reloaded{client, provisioning::Values{}};
  reloaded.sessionFile = app.sessionFile;
  loadSession(reloaded);
  EXPECT_TRUE(killSwitchOn(reloaded));

  setKillSwitch(app, false);
  EXPECT_FALSE(log->up);
  EXPECT_EQ(base::ReadFile(app.sessionFile).value().find("kill_switch"), std::string::npos);
  App off{client, provisioning::Values{}};
  off.sessionFile = app.sessionFile;
  loadSession(off);
  EXPECT_FALSE(killSwitchOn(off));
}

TEST_F(KillSwitchTest, TheWatchFollowsTheClientAndLiftsTheBlockWhenItEnds) {
  On(true);
  State("failed");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread watch([&app = app, ctx = ctx] { watchKillSwitch(app, ctx); });
  cancel();
  watch.join();
  EXPECT_EQ(log->applied.size(), 1u) << "the first look happens before any wait";
  EXPECT_FALSE(log->up);
  EXPECT_FALSE(killSwitchView(app).active);
}

TEST(ResolveNodeEntryTest, WritesAddressesInTheirCanonicalForm) {
  EXPECT_EQ(resolveNodeEntry("127.0.0.5:8443"), std::vector<std::string>{"127.0.0.5:8443"});
  EXPECT_EQ(resolveNodeEntry("[2001:DB8::1]:443"), std::vector<std::string>{"[2001:db8::1]:443"});
  EXPECT_EQ(resolveNodeEntry("localhost:https").empty(), false);
  for (const std::string bad : {"127.0.0.5", "127.0.0.5:0", "127.0.0.5:99999", "127.0.0.5:x", ""}) {
    EXPECT_TRUE(resolveNodeEntry(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace brae::app
