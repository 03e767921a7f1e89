#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/engine_fakes_test.h"
#include "race/fake_dial_test.h"

namespace brae::engine {
namespace {

using ::testing::ElementsAre;
using race::testing::FakeDialer;
using race::testing::Plan;
using race::testing::Script;
using testing::Eventually;
using testing::Node;
using testing::WrappedConn;

constexpr std::string_view kKeptLine = "切换未成功，继续使用当前线路";

// Replaced connections handed over by the engine.
struct Replaced {
  std::mutex mu;
  std::vector<race::ConnPtr> conns;  // guarded by mu

  std::function<void(race::ConnPtr)> Callback() {
    return [this](race::ConnPtr conn) {
      std::lock_guard lock(mu);
      conns.push_back(std::move(conn));
    };
  }
  std::vector<race::ConnPtr> Taken() {
    std::lock_guard lock(mu);
    return conns;
  }
};

std::shared_ptr<Engine> ManualEngine(const race::DialFunc& dial) {
  auto engine = Engine::New(dial);
  EXPECT_FALSE(engine->SetMode("manual"));
  return engine;
}

TEST(EngineTest, FreshStatus) {
  const auto engine = Engine::New(nullptr);
  const Status status = engine->Status();
  EXPECT_EQ(status.state, State::kIdle);
  EXPECT_EQ(status.mode, Mode::kAuto);
  EXPECT_EQ(engine->ExportStatus(),
            R"({"state":"idle","node":"","protocol":"","rtt_ms":0,"reason":"","mode":"auto",)"
            R"("socks_port":0,"tcp_connect_ms":0,"tls_handshake_ms":0,"first_byte_ms":0})");
}

// A winner that was a warm spare and the spares ready in the pool show; neither when absent
// (the forms above).
TEST(EngineTest, StatusShowsASpareWinnerAndThePoolsSpares) {
  const Status status{.state = State::kConnected, .node = "jp-01", .protocol = "hy2", .mode = Mode::kAuto,
                      .socksPort = 19101, .spare = true, .spares = 2};
  EXPECT_EQ(StatusJSON(status),
            R"({"state":"connected","node":"jp-01","protocol":"hy2","rtt_ms":0,"reason":"","mode":"auto",)"
            R"("socks_port":19101,"tcp_connect_ms":0,"tls_handshake_ms":0,"first_byte_ms":0,"spare":true,)"
            R"("spares":2})");

  struct TwoSpares final : StatsSource {
    engine::PoolStats PoolStats() const override { return {.size = 2}; }
  };
  const auto engine = Engine::New(nullptr);
  EXPECT_EQ(engine->Status().spares, 0);
  engine->SetStatsSource(std::make_shared<TwoSpares>());
  EXPECT_EQ(engine->Status().spares, 2);
}

TEST(EngineTest, SetModeTakesOnlyTheTwoModes) {
  const auto engine = Engine::New(nullptr);
  struct Case {
    const char* text;
    std::string err;
    Mode after;
  };
  for (const Case& c : {Case{"Auto", R"(engine: unknown mode "Auto")", Mode::kAuto},
                        Case{"manual", "", Mode::kManual},
                        Case{"", R"(engine: unknown mode "")", Mode::kManual},
                        Case{"auto", "", Mode::kAuto}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(engine->SetMode(c.text).Text(), c.err);
    EXPECT_EQ(engine->Status().mode, c.after);
  }
}

TEST(EngineTest, ConnectInstallsTheWinner) {
  auto dialer = FakeDialer::New();
  dialer->Set("jp-01", Script{.port = 19101});
  dialer->Set("us-01", Plan::kFail);
  const auto engine = ManualEngine(dialer->Func());

  auto [status, err] = engine->Connect({{"jp-01", "hy2", 0.35}, {"us-01", "reality", 0.25}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(StatusJSON(status),
            R"({"state":"connected","node":"jp-01","protocol":"hy2","rtt_ms":0,"reason":"",)"
            R"("mode":"manual","socks_port":19101,"warm_pool":["us-01"],"tcp_connect_ms":12,)"
            R"("tls_handshake_ms":34,"first_byte_ms":56})");
  EXPECT_EQ(engine->ExportStatus(), StatusJSON(status));

  engine->Disconnect();
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

TEST(EngineTest, SocksPortIsFoundThroughWrappers) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Script{.port = 19150});
  const auto engine = ManualEngine(testing::Wrapping(dialer->Func()));
  auto [status, err] = engine->Connect({{"a", "hy2", 1}});
  ASSERT_FALSE(err);
  EXPECT_EQ(status.socksPort, 19150);
  EXPECT_EQ(status.tcpConnectMs, 12);
  engine->Disconnect();
}

TEST(EngineTest, FailuresWithAndWithoutALiveLine) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Script{.port = 19100});
  const auto engine = ManualEngine(dialer->Func());

  auto [idle_status, idle_err] = engine->Connect({});
  EXPECT_EQ(idle_err.Text(), "no candidates available");
  EXPECT_EQ(StatusJSON(idle_status),
            R"({"state":"failed","node":"","protocol":"","rtt_ms":0,)"
            R"("reason":"no candidates available","mode":"","socks_port":0,)"
            R"("tcp_connect_ms":0,"tls_handshake_ms":0,"first_byte_ms":0})");
  EXPECT_EQ(engine->Status().state, State::kFailed);
  EXPECT_EQ(engine->Status().mode, Mode::kManual);

  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  auto [live_status, live_err] = engine->Connect({});
  EXPECT_EQ(live_err.Text(), "no candidates available");
  EXPECT_EQ(live_status.state, State::kConnected);
  EXPECT_EQ(live_status.reason, kKeptLine);
  EXPECT_EQ(live_status.node, "a");
  EXPECT_EQ(live_status.socksPort, 19100);
  EXPECT_EQ(dialer->connOf("a")->closes(), 0);

  engine->Disconnect();
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

TEST(EngineTest, NoDialerConfigured) {
  const auto engine = Engine::New(nullptr);
  auto [status, err] = engine->Connect({{"a", "hy2", 1}});
  EXPECT_EQ(err.Text(), "no dialer configured");
  EXPECT_EQ(status.state, State::kFailed);
  EXPECT_EQ(status.reason, "no dialer configured");
}

TEST(EngineTest, LostRaceReasons) {
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Script>> nodes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sorted node and error texts",
       {{"c", Script{.plan = Plan::kFail, .error = "e3"}},
        {"a", Script{.plan = Plan::kFail, .error = "e1"}},
        {"b", Script{.plan = Plan::kFail, .error = "e2"}}},
       "all candidates failed: a: e1; b: e2; c: e3"},
      {"error texts are cut to 180 bytes",
       {{"n", Script{.plan = Plan::kFail, .error = long_text}}},
       "all candidates failed: n: " + long_text.substr(0, 180)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = FakeDialer::New();
    std::vector<Cand> cands;
    for (const auto& [node, script] : c.nodes) {
      dialer->Set(node, script);
      cands.push_back({node, "hy2", 0.5});
    }
    const auto engine = ManualEngine(dialer->Func());
    auto [status, err] = engine->Connect(cands);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(status.reason, c.want);
    EXPECT_EQ(engine->Status().state, State::kFailed);
  }

  // A dial that brings neither a connection nor an error.
  const auto engine = ManualEngine(
      [](const base::Context&, const race::Candidate&) -> base::Result<race::ConnPtr> {
        return race::ConnPtr();
      });
  EXPECT_EQ(engine->Connect({{"z", "hy2", 1}}).second.Text(), "all candidates failed: z: unknown");
}

TEST(EngineTest, ManualModeSticksToTheCurrentNode) {
  struct Case {
    const char* name;
    std::vector<Cand> second;
    std::vector<std::string> dialled;
  };
  for (const Case& c : {Case{"current among them", {{"b", "hy2", 0.9}, {"a", "hy2", 0.1}}, {"a"}},
                        Case{"current not among them",
                             {{"b", "hy2", 0.9}, {"c", "hy2", 0.1}},
                             {"b", "c"}}}) {
    SCOPED_TRACE(c.name);
    auto dialer = FakeDialer::New();
    const auto engine = ManualEngine(dialer->Func());
    ASSERT_FALSE(engine->Connect({{"a", "hy2", 0.5}}).second);
    ASSERT_EQ(dialer->started().size(), 1u);

    ASSERT_FALSE(engine->Connect(c.second).second);
    ASSERT_TRUE(dialer->WaitStarted(1 + c.dialled.size()));
    ASSERT_TRUE(dialer->WaitIdle());
    const auto started = dialer->started();
    EXPECT_THAT(std::vector<std::string>(started.begin() + 1, started.end()),
                ::testing::UnorderedElementsAreArray(c.dialled));
    engine->Disconnect();
    EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
  }
}

TEST(EngineTest, AutoModeRacesEveryCandidate) {
  auto dialer = FakeDialer::New();
  const auto engine = Engine::New(dialer->Func());
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 0.5}}).second);
  ASSERT_FALSE(engine->Connect({{"b", "hy2", 0.9}, {"a", "hy2", 0.1}}).second);
  EXPECT_TRUE(dialer->WaitStarted(3));  // node a does not hold the race to itself
}

TEST(EngineTest, ReplacedLineGoesToTheCallbackOrIsClosed) {
  auto dialer = FakeDialer::New();
  const auto engine = ManualEngine(dialer->Func());
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  const auto first = dialer->connOf("a");
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);  // same node, a new connection
  EXPECT_EQ(first->closes(), 1);                             // no callback: closed

  Replaced replaced;
  engine->SetOnReplaced(replaced.Callback());
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  ASSERT_EQ(replaced.Taken().size(), 1u);
  EXPECT_EQ(replaced.Taken()[0], dialer->conns()[1]);
  EXPECT_EQ(dialer->conns()[1]->closes(), 0);  // handed over, not closed by the engine
  replaced.Taken()[0]->Close();
  engine->Disconnect();
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

TEST(EngineTest, MarkFailedHardClosesTheLiveLine) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Script{.port = 19100});
  auto engine = ManualEngine(testing::Wrapping(dialer->Func()));

  const Status idle = engine->MarkFailed("whatever");
  EXPECT_EQ(StatusJSON(idle), engine->ExportStatus());
  EXPECT_EQ(idle.state, State::kIdle);

  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}}).second);
  const Status failed = engine->MarkFailed("");
  EXPECT_EQ(StatusJSON(failed),
            R"({"state":"failed","node":"","protocol":"","rtt_ms":0,"reason":"tunnel failed",)"
            R"("mode":"manual","socks_port":0,"tcp_connect_ms":0,"tls_handshake_ms":0,)"
            R"("first_byte_ms":0})");
  const Status after = engine->Status();
  EXPECT_EQ(after.socksPort, 0);
  EXPECT_EQ(after.node, "");
  EXPECT_EQ(after.tcpConnectMs, 0);
  EXPECT_EQ(dialer->connOf("a")->closes(), 1);  // through CloseReal: a plain Close recycles

  EXPECT_EQ(engine->MarkFailed("again").reason, "tunnel failed");  // failed: unchanged
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

TEST(EngineTest, DisconnectKeepsTheLastSocksPort) {
  auto dialer = FakeDialer::New();
  dialer->Set("a", Script{.port = 19123});
  dialer->Set("b", Plan::kFail);
  const auto engine = ManualEngine(testing::Wrapping(dialer->Func()));
  ASSERT_FALSE(engine->Connect({{"a", "hy2", 1}, {"b", "hy2", 0.5}}).second);

  const Status returned = engine->Disconnect();
  EXPECT_EQ(StatusJSON(returned),
            R"({"state":"idle","node":"","protocol":"","rtt_ms":0,"reason":"","mode":"manual",)"
            R"("socks_port":0,"tcp_connect_ms":0,"tls_handshake_ms":0,"first_byte_ms":0})");
  const Status after = engine->Status();
  EXPECT_EQ(after.state, State::kIdle);
  EXPECT_EQ(after.node, "");
  EXPECT_EQ(after.socksPort, 19123);
  EXPECT_THAT(after.warmPool, ElementsAre("b"));
  EXPECT_EQ(after.tcpConnectMs, 0);
  EXPECT_EQ(dialer->connOf("a")->closes(), 1);

  engine->Disconnect();  // nothing live: nothing closed twice
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

TEST(EngineTest, SwitchMovesToAnotherNode) {
  auto dialer = FakeDialer::New();
  const auto engine = ManualEngine(dialer->Func());
  Replaced replaced;
  engine->SetOnReplaced(replaced.Callback());
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9)}));
  ASSERT_FALSE(engine->ExportConnectRegistered("").second);
  ASSERT_EQ(engine->Status().node, "a");
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9), Node("b", 0.5)}));
  ASSERT_FALSE(engine->SetMode("auto"));

  auto [status, err] = engine->Switch("");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status.state, State::kConnected);
  EXPECT_EQ(status.node, "b");
  EXPECT_EQ(status.reason, "已切换到 b");
  const Status after = engine->Status();
  EXPECT_EQ(after.node, "b");
  EXPECT_EQ(after.reason, "已切换到 b");
  ASSERT_EQ(replaced.Taken().size(), 1u);
  EXPECT_EQ(replaced.Taken()[0]->Node(), "a");
  replaced.Taken()[0]->Close();
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

TEST(EngineTest, SwitchWithOnlyTheCurrentNodeReconnectsIt) {
  auto dialer = FakeDialer::New();
  const auto engine = ManualEngine(dialer->Func());
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9)}));
  ASSERT_FALSE(engine->ExportConnectRegistered("").second);

  auto [status, err] = engine->Switch("hy2");
  ASSERT_FALSE(err);
  EXPECT_EQ(status.node, "a");
  EXPECT_EQ(status.reason, "");
  EXPECT_EQ(dialer->started().size(), 2u);
  engine->Disconnect();
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

TEST(EngineTest, SwitchFallsBackToTheFullList) {
  auto dialer = FakeDialer::New();
  const auto engine = ManualEngine(dialer->Func());
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9)}));
  ASSERT_FALSE(engine->ExportConnectRegistered("").second);
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9), Node("b", 0.5)}));
  ASSERT_FALSE(engine->SetMode("auto"));
  dialer->Set("b", Plan::kFail);

  auto [status, err] = engine->Switch("");
  ASSERT_FALSE(err);
  EXPECT_EQ(status.node, "a");  // the full list, current node included
  EXPECT_EQ(status.reason, "");
  ASSERT_TRUE(dialer->WaitStarted(4));
  const auto started = dialer->started();
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[0], "a");
  EXPECT_EQ(started[1], "b");  // the other node first, then everything
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

TEST(EngineTest, SwitchWithoutNodes) {
  const auto engine = Engine::New(FakeDialer::New()->Func());
  auto [status, err] = engine->Switch("");
  EXPECT_EQ(err.Text(), "no nodes registered");
  EXPECT_EQ(status.state, State::kFailed);
  EXPECT_EQ(status.reason, "no nodes registered");
}

// A new network path: every node races again, the live one included, and the state says
// "switching" until the race is won; a race that nothing wins keeps the old line.
TEST(EngineTest, RenewRacesEveryNodeAgainWhileSwitching) {
  auto dialer = FakeDialer::New();
  const auto engine = Engine::New(dialer->Func());
  Replaced replaced;
  engine->SetOnReplaced(replaced.Callback());
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9), Node("b", 0.5)}));
  dialer->Set("b", Plan::kFail);  // the first line is "a" whichever dial the scheduler runs first
  ASSERT_FALSE(engine->ExportConnectRegistered("").second);
  ASSERT_EQ(engine->Status().node, "a");

  dialer->Set("a", Plan::kHold);
  dialer->Set("b", Plan::kHold);
  auto renewed = std::async(std::launch::async, [&] { return engine->Renew(""); });
  // The first connect's pre-warm may be dialling too, so a count of dials cannot tell when the
  // renewal runs; its state can, as its dials are held.
  ASSERT_TRUE(Eventually([&] { return engine->Status().state == State::kSwitching; }));
  const Status during = engine->Status();
  EXPECT_EQ(during.state, State::kSwitching);
  EXPECT_EQ(during.reason, "网络已变化，正在切换");
  dialer->Release("a", true);
  dialer->Release("b", false);
  auto [status, err] = renewed.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status.state, State::kConnected);
  EXPECT_EQ(status.node, "a");
  EXPECT_EQ(status.reason, "网络已变化，已切换到 a");
  EXPECT_EQ(engine->Status().reason, "网络已变化，已切换到 a");
  ASSERT_EQ(replaced.Taken().size(), 1u);
  replaced.Taken()[0]->Close();

  dialer->Set("a", Plan::kFail);
  dialer->Set("b", Plan::kFail);
  auto [kept, failed] = engine->Renew("");
  EXPECT_TRUE(failed);
  EXPECT_EQ(kept.state, State::kConnected);
  EXPECT_EQ(kept.reason, kKeptLine);
  engine->Disconnect();
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
}

TEST(EngineTest, ConcurrentOperationsNeverLeakOrDoubleClose) {
  auto dialer = FakeDialer::New();
  const auto engine = Engine::New(dialer->Func());
  ASSERT_FALSE(engine->SetNodes({Node("a", 0.9), Node("b", 0.8), Node("c", 0.7), Node("d", 0.6)}));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        switch ((t + i) % 5) {
          case 0: (void)engine->ExportConnectRegistered(""); break;
          case 1: (void)engine->Switch("hy2"); break;
          case 2: (void)engine->MarkFailed("flaky"); break;
          case 3: (void)engine->Disconnect(); break;
          case 4: (void)engine->ExportStatus(); break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  engine->Disconnect();
  ASSERT_TRUE(dialer->WaitIdle());
  EXPECT_EQ(engine->Status().state, State::kIdle);
  // Replaced, failed, disconnected and late connections alike: each closed exactly once.
  EXPECT_TRUE(Eventually([&] { return dialer->ClosedOnceExcept(nullptr); }));
  EXPECT_TRUE(dialer->ClosedOnceExcept(nullptr));
}

}  // namespace
}  // namespace brae::engine
