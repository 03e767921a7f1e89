// The line watch and the remote configuration's extras, over the fake proxy core: the watch's
// waits are stepped by the test and its probe answers from a script.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/client_fixture_test.h"
#include "engine/engine.h"
#include "engine/node_json.h"
#include "nodedial/test_certs.h"

namespace brae::client {

using namespace std::chrono_literals;

class WatchTest : public ClientTest {
 protected:
  static constexpr auto kBound = 30s;

  // The watch's waits: each asks for a delay and blocks until the test releases it.
  // The probe answers from `script` (true: the line carries traffic; empty: it does);
  // `blockNext` makes the next probe wait for its context to end.
  struct Steps {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<base::Duration> waits;  // every delay asked for, in order
    std::size_t released = 0;           // waits allowed to pass
    std::deque<bool> script;
    std::vector<int> probedPorts;
    bool blockNext = false;
    bool inProbe = false;
  };

  void SetUp() override {
    ClientTest::SetUp();
    adjust = [steps = steps_](Options& options) {
      options.watchWait = [steps](const base::Context& ctx, base::Duration delay) {
        const auto wake = ctx.OnCancel([steps] {
          std::lock_guard lock(steps->mu);
          steps->changed.notify_all();
        });
        std::unique_lock lock(steps->mu);
        steps->waits.push_back(delay);
        const std::size_t mine = steps->waits.size();
        steps->changed.notify_all();
        steps->changed.wait(lock, [&] { return steps->released >= mine || ctx.Done(); });
        return !ctx.Done();
      };
      options.watchProbe = [steps](const base::Context& ctx, int port, const std::string&) -> base::Error {
        bool block = false;
        bool ok = true;
        {
          std::lock_guard lock(steps->mu);
          steps->probedPorts.push_back(port);
          block = std::exchange(steps->blockNext, false);
          if (!block && !steps->script.empty()) {
            ok = steps->script.front();
            steps->script.pop_front();
          }
          steps->inProbe = block;
          steps->changed.notify_all();
        }
        if (block) {
          ctx.Wait();
          return base::Error("probe: cancelled");
        }
        return ok ? base::Error() : base::Error("probe: no answer");
      };
    };
  }

  // Waits until the watch has asked for `n` waits in all; the delays asked for.
  std::vector<base::Duration> waitsAfter(std::size_t n) {
    std::unique_lock lock(steps_->mu);
    steps_->changed.wait_for(lock, kBound, [&] { return steps_->waits.size() >= n; });
    return steps_->waits;
  }
  // Lets the pending wait pass, so the watch probes.
  void tick() {
    std::lock_guard lock(steps_->mu);
    steps_->released = steps_->waits.size();
    steps_->changed.notify_all();
  }
  void script(std::initializer_list<bool> outcomes) {
    std::lock_guard lock(steps_->mu);
    steps_->script.insert(steps_->script.end(), outcomes);
  }
  // Waits until no watch asks for anything more: the state settles after a stall.
  template <typename Pred>
  bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static std::vector<probe::Result> stalls(Client& c) {
    std::vector<probe::Result> found;
    for (const auto& r : probeQueue(c)) {
      if (r.Source == "watch") found.push_back(r);
    }
    return found;
  }
  static std::string censor(Client& c) { return c.takeCensor(); }

  // Hysteria2 credentials with a certificate that passes the pin check.
  CredentialMap hy2Creds(std::initializer_list<std::string> ids) const {
    CredentialMap map;
    for (const auto& id : ids) map[id] = Credentials{.Password = "pw-" + id, .TLSCert = cert_};
    return map;
  }
  static engine::NodeSpec hy2Node(const std::string& id, int port) {
    auto spec = node(id, port);
    spec.protocols = {"hy2"};
    return spec;
  }
  // Sets the credentials of `hy2` and `reality` ids together.
  void setCreds(const CredentialMap& hy2, std::initializer_list<std::string> reality) {
    CredentialMap all = *DecodeCredentials(realityCreds(reality));
    all.insert(hy2.begin(), hy2.end());
    ASSERT_FALSE(client->SetCredentials(EncodeCredentials(all)));
  }

  const std::shared_ptr<Steps> steps_ = std::make_shared<Steps>();
  const std::string cert_ =
      nodedial::testing::MakeCert({.cn = "www.example.com", .alt = {"DNS:www.example.com"}});
};

TEST_F(WatchTest, OneFailureThenSuccessKeepsTheLine) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5101), node("b", 5102)})));
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text();
  const std::string live = nodeOf(status);

  script({false, true});
  EXPECT_EQ(waitsAfter(1), (std::vector<base::Duration>{15s}));
  tick();
  EXPECT_EQ(waitsAfter(2), (std::vector<base::Duration>{15s, 5s}));  // the recheck
  tick();
  EXPECT_EQ(waitsAfter(3), (std::vector<base::Duration>{15s, 5s, 15s}));  // back to the period
  EXPECT_EQ(nodeOf(client->Status()), live);
  EXPECT_TRUE(stalls(*client).empty());
  {
    std::lock_guard lock(steps_->mu);
    EXPECT_EQ(steps_->probedPorts, (std::vector<int>(2, client->tunnelPort())));
  }
}

TEST_F(WatchTest, AStalledHysteria2LineRecordsItAndMovesToReality) {
  makeClient();
  setCreds(hy2Creds({"h1"}), {"r1"});
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({hy2Node("h1", 5201), node("r1", 5203)})));
  auto [status, err] = client->ConnectLine("h1");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(nodeOf(status), "h1");

  script({false, false});
  waitsAfter(1);
  tick();
  waitsAfter(2);
  tick();
  // The new line's watch asks for its first wait once the switch is done.
  waitsAfter(3);
  const auto live = engineOf(*client)->Status();
  EXPECT_EQ(live.node, "r1");
  EXPECT_EQ(live.protocol, "reality");
  EXPECT_EQ(prefer(*client), "reality");  // lasting
  EXPECT_EQ(censor(*client), "udp");
  const auto recorded = stalls(*client);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Kind, "node");
  EXPECT_EQ(recorded[0].Target, "h1");
  EXPECT_EQ(recorded[0].Proto, "hy2");
  EXPECT_EQ(recorded[0].Class, "stalled");
  EXPECT_FALSE(recorded[0].OK);
  EXPECT_EQ(recorded[0].At, 1'800'000'000);
}

// No Reality node answers: the switch that asked for Reality asks for Hysteria2 next.
TEST_F(WatchTest, WithoutRealityTheSwitchFallsBackToHysteria2) {
  makeClient();
  setCreds(hy2Creds({"h1", "h2"}), {"r1"});
  ASSERT_FALSE(client->SeedNodes(
      engine::EncodeNodeSpecs({hy2Node("h1", 5301), hy2Node("h2", 5302), node("r1", 5303)})));
  auto [status, err] = client->ConnectLine("h1");
  ASSERT_FALSE(err) << err.Text();
  core->SetDown(5303, true);

  script({false, false});
  waitsAfter(1);
  tick();
  waitsAfter(2);
  tick();
  ASSERT_TRUE(eventually([&] { return engineOf(*client)->Status().node == "h2"; }))
      << client->Status();
  EXPECT_EQ(engineOf(*client)->Status().state, engine::State::kConnected);
  EXPECT_EQ(prefer(*client), "reality");
}

TEST_F(WatchTest, NothingLeftEndsInTheFailedState) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5401)})));
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text();
  core->SetDown(5401, true);

  script({false, false});
  waitsAfter(1);
  tick();
  waitsAfter(2);
  tick();
  ASSERT_TRUE(eventually([&] { return engineOf(*client)->Status().state == engine::State::kFailed; }))
      << client->Status();
  const auto failed = engineOf(*client)->Status();
  EXPECT_EQ(failed.reason, kNoLineLeft);
  EXPECT_EQ(failed.socksPort, 0);
  EXPECT_EQ(censor(*client), "");  // a Reality line's stall says nothing about UDP
  EXPECT_EQ(stalls(*client).size(), 1u);
}

// A new network path while the user is connected: the line races again (the live node
// included) and the entry follows the new instance; the watch goes on with the new line.
TEST_F(WatchTest, APathChangeRenewsTheConnectedLine) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5601)})));
  ASSERT_FALSE(client->ListenEntry().second);
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text();
  const int before = client->tunnelPort();
  waitsAfter(1);

  client->OnPathChange(true);
  const auto renewed = engineOf(*client)->Status();
  EXPECT_EQ(renewed.state, engine::State::kConnected);
  EXPECT_EQ(renewed.node, "a");
  EXPECT_EQ(renewed.reason, "网络已变化，已切换到 a");
  EXPECT_NE(client->tunnelPort(), before);
  EXPECT_EQ(waitsAfter(2).size(), 2u);  // the new line's watch
}

struct PathCase {
  const char* name;
  bool entryOpen;
  bool online;
};

// Nothing is raced when the user is not connected (no entry) or the machine has no path yet.
TEST_F(WatchTest, APathChangeLeavesTheLineAloneWithoutEntryOrPath) {
  for (const PathCase c : {PathCase{"no entry", false, true}, PathCase{"no path", true, false}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    ASSERT_FALSE(client->SetCredentials(realityCreds({"a"})));
    ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5611)})));
    if (c.entryOpen) {
      ASSERT_FALSE(client->ListenEntry().second);
    }
    auto [status, err] = client->ConnectLine("");
    ASSERT_FALSE(err) << err.Text();
    const int before = client->tunnelPort();

    client->OnPathChange(c.online);
    const auto after = engineOf(*client)->Status();
    EXPECT_EQ(after.state, engine::State::kConnected);
    EXPECT_EQ(after.reason, "");
    EXPECT_EQ(client->tunnelPort(), before);
    client.reset();
  }
}

// A line that failed while the network was away comes back with the network, without the
// user connecting again.
TEST_F(WatchTest, APathChangeBringsAFailedLineBack) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5621)})));
  ASSERT_FALSE(client->ListenEntry().second);
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text();
  core->SetDown(5621, true);
  script({false, false});
  waitsAfter(1);
  tick();
  waitsAfter(2);
  tick();
  ASSERT_TRUE(eventually([&] { return engineOf(*client)->Status().state == engine::State::kFailed; }))
      << client->Status();

  core->SetDown(5621, false);
  client->OnPathChange(true);
  const auto back = engineOf(*client)->Status();
  EXPECT_EQ(back.state, engine::State::kConnected) << client->Status();
  EXPECT_EQ(back.node, "a");
  EXPECT_GT(client->tunnelPort(), 0);
}

TEST_F(WatchTest, ARescueLineTakesOverWhenTheFleetIsDown) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5501)})));
  const nlohmann::json extra = {
      {"lines", {{{"id", "rescue-1"}, {"entry", "127.0.0.1:5502"}, {"protocols", {"reality"}},
                  {"password", testing::realityUUID("rescue-1")}, {"public_key", testing::kRealityPublicKey},
                  {"short_id", "ab"}}}}};
  client->ApplyConfigExtra(extra.dump());
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(nodeOf(status), "a");
  core->SetDown(5501, true);

  script({false, false});
  waitsAfter(1);
  tick();
  waitsAfter(2);
  tick();
  ASSERT_TRUE(eventually([&] { return nodeOf(client->Status()) == "rescue-1"; })) << client->Status();
  endWatches(*client);  // the stalled line's watch has finished its fallback connect
  EXPECT_EQ(engineOf(*client)->Status().node, "rescue-1~prev");
  EXPECT_EQ(engineOf(*client)->Nodes().at(0).id, "a");  // the registry holds the fleet again
}

TEST_F(WatchTest, ADisconnectDuringAProbeEndsTheWatchWithoutActing) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5601), node("b", 5602)})));
  ASSERT_FALSE(client->ConnectLine("").second);

  script({false});
  waitsAfter(1);
  tick();
  waitsAfter(2);
  {
    std::lock_guard lock(steps_->mu);
    steps_->blockNext = true;
  }
  tick();
  {
    std::unique_lock lock(steps_->mu);
    ASSERT_TRUE(steps_->changed.wait_for(lock, kBound, [&] { return steps_->inProbe; }));
  }
  EXPECT_EQ(stateOf(client->Disconnect()), "idle");
  // Once the watch has ended, it has neither switched nor recorded anything.
  endWatches(*client);
  EXPECT_EQ(waitsAfter(2).size(), 2u);
  EXPECT_EQ(stateOf(client->Status()), "idle");
  EXPECT_TRUE(stalls(*client).empty());
  EXPECT_EQ(censor(*client), "");
}

// ---- The remote configuration's extras ----

TEST_F(WatchTest, RevokedIdsLeaveTheFleetAndTheFallbackLines) {
  makeClient();
  const auto cache = work / "fleet.bin";
  ASSERT_FALSE(client->SetCredentialCache(cache.string()));
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b", "c"})));
  const auto credsNow = *DecodeCredentials(realityCreds({"a", "b", "c"}));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5701), node("b", 5702), node("c", 5703)})));
  client->applyFleet(credsNow, {node("a", 5701), node("b", 5702), node("c", 5703)});
  client->applyFleet(credsNow, {node("b", 5702), node("c", 5703)});  // a becomes a fallback line
  ASSERT_EQ(fallback(*client).size(), 1u);

  // Nothing matches: the cache is not written again.
  std::filesystem::remove(cache);
  client->ApplyConfigExtra(R"({"revoked":["zz"]})");
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(fallback(*client).size(), 1u);

  ASSERT_FALSE(client->ConnectLine("c").second);
  client->ApplyConfigExtra(R"({"revoked":["a","c"]})");
  EXPECT_TRUE(std::filesystem::exists(cache));
  EXPECT_TRUE(fallback(*client).empty());
  EXPECT_EQ(client->Lines(), R"([{"id":"b","region":"JP"}])");
  EXPECT_EQ(nodeOf(client->Status()), "b");  // the live line was revoked: left at once
  // A node list from the control plane does not bring a revoked node back.
  client->applyFleet(credsNow, {node("b", 5702), node("c", 5703)});
  EXPECT_EQ(client->Lines(), R"([{"id":"b","region":"JP"}])");
}

TEST_F(WatchTest, RescueLinesAreCheckedAndCapped) {
  makeClient();
  nlohmann::json lines = nlohmann::json::array();
  const auto realityLine = [](const std::string& id, const std::string& entry) {
    return nlohmann::json{{"id", id}, {"entry", entry}, {"protocols", {"reality"}},
                          {"password", testing::realityUUID(id)}, {"public_key", testing::kRealityPublicKey}};
  };
  lines.push_back(realityLine("", "127.0.0.1:1"));                  // no id
  lines.push_back(realityLine("x~prev", "127.0.0.1:1"));            // a registration id
  lines.push_back(realityLine("badport", "127.0.0.1:99999"));       // no such port
  lines.push_back({{"id", "hy-unpinned"}, {"entry", "127.0.0.1:1"}, {"protocols", {"hy2"}},
                   {"password", "p"}, {"tls_cert", nodedial::testing::MakeCert({.cn = "other.example"})}});
  for (int i = 0; i < 10; ++i) lines.push_back(realityLine("r" + std::to_string(i), "127.0.0.1:" + std::to_string(6000 + i)));
  client->ApplyConfigExtra(nlohmann::json{{"lines", lines}, {"revoked", {"r1"}}}.dump());

  const auto taken = rescue(*client);
  ASSERT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken.front().Node.id, "r0");
  EXPECT_EQ(taken.back().Node.id, "r7");
  EXPECT_EQ(taken.front().Node.protocols, (std::vector<std::string>{"reality"}));
  // A revoked rescue line is kept but never offered.
  const auto offered = lastResort(*client);
  ASSERT_EQ(offered.size(), 7u);
  EXPECT_EQ(offered[0].id, "r0~prev");
  EXPECT_EQ(offered[1].id, "r2~prev");

  // An empty extra document clears what the last one set.
  client->ApplyConfigExtra("");
  EXPECT_TRUE(rescue(*client).empty());
  EXPECT_TRUE(lastResort(*client).empty());
}

}  // namespace brae::client
