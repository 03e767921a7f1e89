#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "nodedial/dialer.h"
#include "nodedial/ports.h"
#include "nodedial/test_socks.h"

namespace brae::nodedial {
namespace {

using namespace std::chrono_literals;
using testing::SocksReply;
using testing::SocksServer;
using Clock = base::Context::Clock;

// A clock that stands still until the fake core moves it on.
struct FakeClock {
  std::atomic<Clock::time_point> now{Clock::time_point{}};
  void Advance(base::Duration step) { now.store(now.load() + step); }
};

// How far each dial phase moves the fake clock: constructing an instance, a successful
// start, and the CONNECT of a probe through it.
constexpr auto kConstructStep = 3ms;
constexpr auto kStartStep = 5ms;
constexpr auto kProbeStep = 7ms;

// A proxy core whose instances are the test's own SOCKS servers on the configured port.
class FakeCore : public Core, public std::enable_shared_from_this<FakeCore> {
 public:
  // Set before dialling.
  bool listen = true;            // false: start succeeds but the port never opens
  SocksReply reply;              // how the instances answer a probe
  int conflicts = 0;             // starts that fail with a bind conflict before real ones
  base::Error setupErr, checkErr, newErr, startErr;
  const std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  struct Counts {
    int setups = 0, starts = 0, closes = 0;
    std::vector<std::string> configs;
    std::vector<corehost::SetupOptions> setupOptions;
  };
  Counts counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  static int listenPort(const std::string& config) {
    return nlohmann::json::parse(config)["inbounds"][0]["listen_port"].get<int>();
  }

  base::Error Setup(const corehost::SetupOptions& options) override {
    std::lock_guard lock(mu_);
    ++counts_.setups;
    counts_.setupOptions.push_back(options);
    return setupErr;
  }
  base::Error CheckConfig(std::string_view config) override {
    std::lock_guard lock(mu_);
    counts_.configs.emplace_back(config);
    return checkErr;
  }
  base::Result<std::unique_ptr<Service>> NewService(std::string_view config,
                                                    std::shared_ptr<corehost::Host> host) override;

 private:
  friend class FakeService;
  mutable std::mutex mu_;
  Counts counts_;  // guarded by mu_
};

class FakeService : public Service {
 public:
  FakeService(std::shared_ptr<FakeCore> core, int port) : core_(std::move(core)), port_(port) {}
  base::Error Start() override {
    {
      std::lock_guard lock(core_->mu_);
      ++core_->counts_.starts;
      if (core_->conflicts > 0) {
        --core_->conflicts;
        return base::Errorf("listen tcp 127.0.0.1:%d: bind: address already in use", port_);
      }
    }
    if (core_->startErr) return core_->startErr;
    if (!core_->listen) return {};
    const SocksReply reply = core_->reply;
    auto server = SocksServer::Start(port_, {5, 0}, [reply, clock = core_->clock](const std::string&) {
      clock->Advance(kProbeStep);
      return reply;
    });
    if (!server) return server.error();
    server_ = std::move(*server);
    core_->clock->Advance(kStartStep);
    return {};
  }
  base::Error Close() override {
    server_.reset();
    std::lock_guard lock(core_->mu_);
    ++core_->counts_.closes;
    return {};
  }

 private:
  const std::shared_ptr<FakeCore> core_;
  const int port_;
  std::unique_ptr<SocksServer> server_;
};

base::Result<std::unique_ptr<Service>> FakeCore::NewService(std::string_view config,
                                                            std::shared_ptr<corehost::Host> host) {
  if (host == nullptr) return base::Error("fake core: no host");
  if (newErr) return newErr;
  clock->Advance(kConstructStep);
  return std::unique_ptr<Service>(
      std::make_unique<FakeService>(shared_from_this(), listenPort(std::string(config))));
}

Spec testSpec() {
  return Spec{.Node = "jp-01", .Protocol = "reality", .Server = "203.0.113.7", .Port = 443,
              .Password = "uuid", .PublicKey = "pk", .ShortID = "ab",
              .ProbeURL = "http://127.0.0.1:9/generate_204"};
}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core = std::make_shared<FakeCore>();
    // Unique, so that test processes running side by side keep apart.
    workDir = (std::filesystem::path(::testing::TempDir()) /
               ("nodedial-work-" + std::to_string(std::random_device{}())))
                  .string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
  }

  std::unique_ptr<Dialer> makeDialer(Spec spec = testSpec(), base::Duration portWait = 5s) {
    auto dialer = std::make_unique<Dialer>(
        core, DialerOptions{.portWait = portWait, .workDir = workDir, .now = [clock = core->clock] { return clock->now.load(); }});
    EXPECT_TRUE(dialer->Register(spec).ok());
    return dialer;
  }
  static base::Result<race::ConnPtr> dial(Dialer& d, const std::string& node = "jp-01",
                                          const std::string& protocol = "") {
    return d.Dial(base::Context::Background(), race::Candidate{node, protocol, 1});
  }

  std::shared_ptr<FakeCore> core;
  std::string workDir;
};

bool inRange(int port) { return port >= 19100 && port <= 19199; }

TEST_F(DialTest, NoSpecFailsBeforePreparation) {
  auto d = makeDialer();
  auto got = dial(*d, "nope");
  EXPECT_EQ(got.error().Text(), "nodedial: no spec for \"nope\"");
  EXPECT_EQ(core->counts().setups, 0);
  EXPECT_TRUE(core->counts().configs.empty());
}

TEST_F(DialTest, ServesVersusAsked) {
  auto d = makeDialer();
  auto got = dial(*d, "jp-01", "hy2");
  EXPECT_EQ(got.error().Text(), "nodedial: jp-01 serves \"reality\", candidate asked \"hy2\"");
  EXPECT_EQ(core->counts().setups, 0);
}

TEST_F(DialTest, DialsProbesAndClosesOnce) {
  auto d = makeDialer();
  auto got = dial(*d, "jp-01", "reality");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  race::ConnPtr conn = *got;
  EXPECT_EQ(conn->Node(), "jp-01");
  EXPECT_EQ(conn->Protocol(), "reality");
  auto* node = dynamic_cast<Conn*>(conn.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->ProbeURL(), "http://127.0.0.1:9/generate_204");

  // Another test process may take a port first; the retry then adds a configuration.
  const auto counts = core->counts();
  ASSERT_FALSE(counts.configs.empty());
  const int port = FakeCore::listenPort(counts.configs.back());
  EXPECT_TRUE(inRange(port)) << port;
  const auto* socks = race::As<race::WithSocksPort>(*conn);
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->SocksPort(), port);
  EXPECT_EQ(counts.setups, 1);
  EXPECT_EQ(counts.setupOptions[0].workingPath, workDir);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(workDir) / "cache"));

  const auto* timed = race::As<race::WithTimings>(*conn);
  ASSERT_NE(timed, nullptr);
  // Each phase took exactly the fake clock's steps: construction (once more after a bind
  // conflict), then start and port wait, then the probe.
  const race::Timings t = timed->Timings();
  EXPECT_EQ(t.tcpConnect, kConstructStep * static_cast<int>(counts.configs.size()));
  EXPECT_EQ(t.tlsHandshake, kStartStep);
  EXPECT_EQ(t.firstByte, kProbeStep);
  EXPECT_EQ(t.total, t.tcpConnect + kStartStep + kProbeStep);

  EXPECT_EQ(counts.closes, counts.starts - 1);
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_EQ(core->counts().closes, counts.starts);
}

TEST_F(DialTest, PreparesOnceAndKeepsItsError) {
  core->setupErr = base::Error("fake core: no set-up");
  auto d = makeDialer();
  for (int i = 0; i < 2; ++i) {
    auto got = dial(*d);
    EXPECT_EQ(got.error().Text(), "nodedial: prepare: fake core: no set-up");
    EXPECT_TRUE(base::Is(got.error(), core->setupErr));
  }
  EXPECT_EQ(core->counts().setups, 1);
  EXPECT_TRUE(core->counts().configs.empty());
}

TEST_F(DialTest, ConstructionErrorsAreWrappedWithTheNode) {
  struct Case {
    std::string name;
    std::function<void(FakeCore&, Spec&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config", [](FakeCore&, Spec& s) { s.Protocol = "hy2"; },
       "nodedial: jp-01 config: nodedial: hysteria2 requires a pinned certificate"},
      {"rejected", [](FakeCore& c, Spec&) { c.checkErr = base::Error("bad outbound"); },
       "nodedial: jp-01 config rejected: bad outbound"},
      {"service", [](FakeCore& c, Spec&) { c.newErr = base::Error("no memory"); },
       "nodedial: jp-01 service: no memory"},
      {"start", [](FakeCore& c, Spec&) { c.startErr = base::Error("inbound broken"); },
       "nodedial: jp-01 start: inbound broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core = std::make_shared<FakeCore>();
    Spec spec = testSpec();
    c.arrange(*core, spec);
    auto d = makeDialer(spec);
    auto got = dial(*d);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().Cause().ok() == false);
    const auto counts = core->counts();
    EXPECT_EQ(counts.closes, counts.starts) << "every started instance is closed";
  }
}

TEST_F(DialTest, BindConflictRetriesOnANewPort) {
  core->conflicts = 1;
  auto d = makeDialer();
  auto got = dial(*d);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const auto counts = core->counts();
  EXPECT_EQ(counts.starts, 2);
  EXPECT_EQ(counts.closes, 1);
  ASSERT_EQ(counts.configs.size(), 2u);
  const int second = FakeCore::listenPort(counts.configs[1]);
  EXPECT_NE(FakeCore::listenPort(counts.configs[0]), second);
  EXPECT_TRUE(inRange(second));
  EXPECT_EQ(race::As<race::WithSocksPort>(**got)->SocksPort(), second);
  EXPECT_TRUE((*got)->Close().ok());
  EXPECT_EQ(core->counts().closes, 2);
}

TEST_F(DialTest, SecondBindConflictEndsTheDial) {
  core->conflicts = 2;
  auto d = makeDialer();
  auto got = dial(*d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("nodedial: jp-01 start after port retry: listen tcp 127.0.0.1:", 0), 0u)
      << got.error().Text();
  EXPECT_NE(got.error().Text().find("address already in use"), std::string::npos);
  const auto counts = core->counts();
  EXPECT_EQ(counts.starts, 2);
  EXPECT_EQ(counts.closes, 2);
}

TEST_F(DialTest, FixedPortIsUsedAndATakenOneFallsBackToTheAllocator) {
  auto held = Listener::Listen(0);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  Spec spec = testSpec();
  spec.SocksPort = held->Port();
  auto d = makeDialer(spec);
  auto got = dial(*d);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const auto counts = core->counts();
  ASSERT_EQ(counts.configs.size(), 2u);
  EXPECT_EQ(FakeCore::listenPort(counts.configs[0]), held->Port());
  EXPECT_TRUE(inRange(FakeCore::listenPort(counts.configs[1])));
  EXPECT_EQ(counts.closes, 1);
  EXPECT_TRUE((*got)->Close().ok());
}

TEST_F(DialTest, PortThatNeverOpensFails) {
  core->listen = false;
  // A port from outside the shared range, so no other test process opens it meanwhile.
  int port = 0;
  {
    auto probe = Listener::Listen(0);
    ASSERT_TRUE(probe.ok());
    port = probe->Port();
  }
  Spec spec = testSpec();
  spec.SocksPort = port;
  auto d = makeDialer(spec, 300ms);
  auto got = dial(*d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            base::Sprintf("nodedial: jp-01 listen: port %d did not open within 300ms", port));
  EXPECT_EQ(core->counts().closes, 1);
}

TEST_F(DialTest, CancelledContextEndsThePortWait) {
  core->listen = false;
  auto d = makeDialer();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto got = d->Dial(ctx, race::Candidate{"jp-01", "", 1});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "nodedial: jp-01 listen: context canceled");
  EXPECT_EQ(core->counts().closes, 1);
}

TEST_F(DialTest, FailedProbeClosesTheInstance) {
  core->reply.code = 5;
  auto d = makeDialer();
  auto got = dial(*d);
  EXPECT_EQ(got.error().Text(), "nodedial: jp-01 probe: socks connect failed with code 5");
  EXPECT_GE(core->counts().starts, 1);
  EXPECT_EQ(core->counts().closes, core->counts().starts);
}

TEST_F(DialTest, NoProbeURLSkipsTheProbe) {
  core->reply.code = 5;  // a probe would fail
  Spec spec = testSpec();
  spec.ProbeURL.clear();
  auto d = makeDialer(spec);
  auto got = dial(*d);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE((*got)->Close().ok());
}

TEST_F(DialTest, ProtectInterfaceAppliesToLaterConfigurations) {
  Spec spec = testSpec();
  spec.ProbeURL.clear();
  auto d = makeDialer(spec);
  auto before = dial(*d);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  d->SetProtectInterface("eth9");
  auto after = dial(*d);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  const auto configs = core->counts().configs;
  ASSERT_GE(configs.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(configs.front())["outbounds"][0].contains("bind_interface"));
  EXPECT_EQ(nlohmann::json::parse(configs.back())["outbounds"][0]["bind_interface"], "eth9");
  (void)(*before)->Close();
  (void)(*after)->Close();
}

TEST_F(DialTest, ConcurrentDialsGetDistinctPorts) {
  auto d = makeDialer();
  constexpr int kDials = 6;
  std::vector<base::Result<race::ConnPtr>> results(kDials, base::Error("not run"));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kDials; ++i) threads.emplace_back([&, i] { results[i] = dial(*d); });
    for (auto& t : threads) t.join();
  }
  std::set<int> ports;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ports.insert(race::As<race::WithSocksPort>(**r)->SocksPort());
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kDials));
  for (auto& r : results) EXPECT_TRUE((*r)->Close().ok());
  EXPECT_EQ(core->counts().closes, core->counts().starts);
}

TEST(DialTimeoutTest, Table) {
  struct Case {
    base::Duration spec, dialer, want;
  };
  const std::vector<Case> cases = {
      {8s, 15s, 8s}, {20s, 15s, 15s}, {0s, 15s, 15s}, {0s, 0s, 15s},
      {-1s, -1s, 15s}, {8s, 0s, 8s}, {20s, 0s, 15s}, {5s, 3s, 3s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialTimeout(c.spec, c.dialer), c.want)
        << base::DurationText(c.spec) << " " << base::DurationText(c.dialer);
  }
}

TEST(PortAllocatorTest, HandsOutInTurnSkippingTakenPorts) {
  struct Case {
    std::string name;
    long long seed;
    std::set<int> taken;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"in turn from the seed", 7, {}, {102, 103, 104, 100, 101, 102}},
      {"negative seed", -1, {}, {104, 100}},
      {"taken skipped", 0, {101, 103}, {100, 102, 104, 100}},
      {"all taken: next in turn", 3, {100, 101, 102, 103, 104}, {103, 103}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portAllocator alloc(100, 5, [s = c.seed] { return s; },
                        [taken = c.taken](int p) { return !taken.contains(p); });
    std::vector<int> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(alloc.Next());
    EXPECT_EQ(got, c.want);
  }
}

TEST(PortAllocatorTest, RealRangeYieldsFreePorts) {
  portAllocator alloc;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(inRange(alloc.Next()));
}

TEST(WaitPortTest, OpenClosedAndCancelled) {
  auto open = Listener::Listen(0);
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(waitPort(base::Context::Background(), open->Port(), 5s).ok());

  int closedPort = 0;
  {
    auto l = Listener::Listen(0);
    ASSERT_TRUE(l.ok());
    closedPort = l->Port();
  }
  EXPECT_EQ(waitPort(base::Context::Background(), closedPort, 100ms).Text(),
            base::Sprintf("port %d did not open within 100ms", closedPort));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(waitPort(ctx, closedPort, 5s), base::ErrCanceled));
}

}  // namespace
}  // namespace brae::nodedial
