#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "client/client.h"
#include "client/fake_core_test.h"
#include "engine/node_json.h"

namespace brae::client {
namespace {

using namespace std::chrono_literals;

// A node connection that owns a local SOCKS port, as a core instance would.
class PortConn : public race::Conn, public race::WithSocksPort {
 public:
  PortConn(std::string node, int port) : node_(std::move(node)), port_(port) {}
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::string Node() const override { return node_; }
  std::string Protocol() const override { return "reality"; }
  int SocksPort() const override { return port_; }
  std::atomic<bool> closed{false};

 private:
  std::string node_;
  int port_;
};

class ServiceLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::filesystem::path(::testing::TempDir()) / ("service-" + std::to_string(std::random_device{}()));
    for (std::size_t i = 0; i < values_.fleet_key.size(); ++i) values_.fleet_key[i] = static_cast<std::uint8_t>(i);
  }
  void TearDown() override {
    client_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // A client over `nodes` (id -> weight) whose service dial succeeds for the ids in `up`.
  void Start(const std::vector<std::pair<std::string, double>>& nodes, std::set<std::string> up) {
    dials_->up = std::move(up);
    Options options;
    options.now = [this] { return now_.load(); };
    options.after = [this](base::Duration delay, std::function<void()> fn) {
      const std::lock_guard lock(mu_);
      timers_.emplace_back(delay, std::move(fn));
    };
    options.dialer.workDir = (work_ / "core").string();
    options.serviceStagger = 1ms;
    // A race's losers may still be dialled after it returned, even after the test: the dial
    // keeps its own state alive.
    options.serviceDial = [dials = dials_](const base::Context&, const race::Candidate& cand)
        -> base::Result<race::ConnPtr> {
      const std::lock_guard lock(dials->mu);
      dials->dialled.push_back(cand);
      if (!dials->up.contains(cand.node)) return base::Error("node down");
      auto conn = std::make_shared<PortConn>(cand.node, 19100 + static_cast<int>(dials->dialled.size()));
      dials->conns.push_back(conn);
      return race::ConnPtr(conn);
    };
    options.serviceProbe = [this](const base::Context&, int) { return probe_ok_ ? base::Error() : base::Error("probe failed"); };
    client_ = Client::New(values_, std::make_shared<testing::FakeCore>(), options);

    CredentialMap creds;
    std::vector<engine::NodeSpec> specs;
    for (const auto& [id, weight] : nodes) {
      creds[id] = Credentials{.Password = testing::realityUUID(id), .PublicKey = testing::kRealityPublicKey, .ShortID = "ab"};
      specs.push_back({.id = id, .entry = "127.0.0.1:9", .region = "JP", .protocols = {"reality"}, .weight = weight});
    }
    ASSERT_FALSE(client_->SetCredentials(EncodeCredentials(creds)));
    ASSERT_FALSE(client_->SetNodes(engine::EncodeNodeSpecs(specs)));
  }
  std::vector<race::Candidate> Dialled() {
    const std::lock_guard lock(dials_->mu);
    return dials_->dialled;
  }
  void Up(const std::string& node) {
    const std::lock_guard lock(dials_->mu);
    dials_->up.insert(node);
  }
  std::shared_ptr<PortConn> FirstConn() {
    const std::lock_guard lock(dials_->mu);
    return dials_->conns.front();
  }
  void FireTimers() {
    std::vector<std::pair<base::Duration, std::function<void()>>> due;
    {
      const std::lock_guard lock(mu_);
      due.swap(timers_);
    }
    for (auto& [delay, fn] : due) fn();
  }

  provisioning::Values values_;
  std::filesystem::path work_;
  std::shared_ptr<Client> client_;
  std::atomic<SystemClock::time_point> now_{SystemClock::time_point(std::chrono::seconds(1'800'000'000))};
  std::atomic<bool> probe_ok_{true};
  struct Dials {
    std::mutex mu;
    std::set<std::string> up;
    std::vector<race::Candidate> dialled;
    std::vector<std::shared_ptr<PortConn>> conns;
  };
  const std::shared_ptr<Dials> dials_ = std::make_shared<Dials>();
  std::mutex mu_;
  std::vector<std::pair<base::Duration, std::function<void()>>> timers_;
};

TEST_F(ServiceLineTest, RacesAtMostNineBestNodesInGroupsOfThree) {
  std::vector<std::pair<std::string, double>> nodes;
  for (int i = 0; i < 12; ++i) nodes.emplace_back("n" + std::to_string(i), 0.1 + 0.05 * i);
  Start(nodes, {});
  EXPECT_EQ(client_->servicePort(base::Context::Background()), 0);

  auto dialled = Dialled();
  ASSERT_EQ(dialled.size(), 9u);
  // The nine heaviest of n0..n11 are n3..n11 (n11 heaviest); within each group the weights
  // fall by 0.01 from 1.
  std::set<std::string> ids;
  for (const auto& cand : dialled) {
    ids.insert(cand.node);
    EXPECT_EQ(cand.protocol, "reality");
  }
  EXPECT_FALSE(ids.contains("n0") || ids.contains("n1") || ids.contains("n2"));
  const auto weight_of = [&](const std::string& id) {
    for (const auto& cand : dialled) {
      if (cand.node == id) return cand.weight;
    }
    return -1.0;
  };
  EXPECT_DOUBLE_EQ(weight_of("n11"), 1.0);
  EXPECT_DOUBLE_EQ(weight_of("n10"), 0.99);
  EXPECT_DOUBLE_EQ(weight_of("n9"), 0.98);
  EXPECT_DOUBLE_EQ(weight_of("n8"), 1.0);
}

TEST_F(ServiceLineTest, OneOpenAttemptServesEveryWaitingCaller) {
  // One node: a race's loser may be dialled after the race returned, which would blur the count.
  Start({{"a", 0.9}}, {"a"});
  std::vector<int> ports(4);
  std::vector<std::thread> callers;
  for (auto& port : ports) {
    callers.emplace_back([&] { port = client_->servicePort(base::Context::Background()); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_GT(ports[0], 0);
  for (const int port : ports) EXPECT_EQ(port, ports[0]);
  EXPECT_EQ(Dialled().size(), 1u) << "the callers shared one attempt";
  EXPECT_EQ(client_->servicePort(base::Context::Background()), ports[0]);
  EXPECT_EQ(Dialled().size(), 1u) << "an open line is reused";
}

TEST_F(ServiceLineTest, AFailedOpenPausesThirtySeconds) {
  Start({{"a", 0.9}}, {});
  EXPECT_EQ(client_->servicePort(base::Context::Background()), 0);
  EXPECT_EQ(Dialled().size(), 1u);
  now_ = now_.load() + 29s;
  Up("a");
  EXPECT_EQ(client_->servicePort(base::Context::Background()), 0);
  EXPECT_EQ(Dialled().size(), 1u) << "no attempt during the pause";
  now_ = now_.load() + 2s;
  EXPECT_GT(client_->servicePort(base::Context::Background()), 0);
  EXPECT_EQ(Dialled().size(), 2u);
}

TEST_F(ServiceLineTest, ClosesAfterTwoIdleMinutes) {
  Start({{"a", 0.9}}, {"a"});
  const int port = client_->servicePort(base::Context::Background());
  ASSERT_GT(port, 0);
  now_ = now_.load() + 100s;
  EXPECT_EQ(client_->servicePort(base::Context::Background()), port);  // used again: 120 s from here
  now_ = now_.load() + 60s;
  FireTimers();  // the first timer finds 60 s of idleness and re-arms
  EXPECT_FALSE(FirstConn()->closed);
  now_ = now_.load() + 61s;
  FireTimers();
  EXPECT_TRUE(FirstConn()->closed);
  EXPECT_GT(client_->servicePort(base::Context::Background()), 0);
  EXPECT_EQ(Dialled().size(), 2u) << "a closed line is opened again on demand";
}

// A line opened before the node connections were bound to the physical interface would loop
// into the adapter once it captures the machine's traffic: a new interface closes it, the same
// one again does not.
TEST_F(ServiceLineTest, ANewProtectInterfaceClosesTheLine) {
  Start({{"a", 0.9}}, {"a"});
  ASSERT_GT(client_->servicePort(base::Context::Background()), 0);
  client_->SetProtectInterface("eth0");
  EXPECT_TRUE(FirstConn()->closed);
  const int port = client_->servicePort(base::Context::Background());
  ASSERT_GT(port, 0);
  client_->SetProtectInterface("eth0");
  EXPECT_EQ(client_->servicePort(base::Context::Background()), port);
  EXPECT_EQ(Dialled().size(), 2u);
}

TEST_F(ServiceLineTest, AFailedRequestChecksTheLine) {
  Start({{"a", 0.9}}, {"a"});
  const int port = client_->servicePort(base::Context::Background());
  ASSERT_GT(port, 0);

  client_->lineFailed(port + 1);  // not the line's port
  client_->lineFailed(port);      // the probe passes: the line stays
  EXPECT_EQ(client_->servicePort(base::Context::Background()), port);

  probe_ok_ = false;
  client_->lineFailed(port);
  // The check runs on its own task; the next lineFailed waits for the previous one.
  for (int i = 0; i < 1000 && !FirstConn()->closed; ++i) {
    client_->lineFailed(port);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(FirstConn()->closed);
}

TEST_F(ServiceLineTest, ReportsOpenALineOnlyEarlyInEachTenMinuteWindow) {
  Start({{"a", 0.9}}, {});
  EXPECT_EQ(client_->loopServicePort(base::Context::Background()), 0);
  EXPECT_EQ(Dialled().size(), 1u);  // the window has just begun
  now_ = now_.load() + 46s;
  Up("a");
  EXPECT_EQ(client_->loopServicePort(base::Context::Background()), 0);
  EXPECT_EQ(Dialled().size(), 1u) << "past the first 45 s of the window";
  now_ = now_.load() + 10min;  // a new window begins
  EXPECT_GT(client_->loopServicePort(base::Context::Background()), 0);
}

}  // namespace
}  // namespace brae::client
