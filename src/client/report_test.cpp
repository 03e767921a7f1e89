// Usage reports: the batch of a window, the report loop against a fake control plane on
// loopback, and the account view from its acknowledgements. The loop's waits go through a gate
// the test opens tick by tick, and the client's clock is the test's.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json.h"
#include "client/client.h"
#include "client/fake_core_test.h"
#include "engine/node_json.h"
#include "httpc/httpc.h"

namespace brae::client {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::Flow;
using testing::LoopbackServer;

namespace {

constexpr auto kBound = 20s;

// Stands in for the wait between ticks: each wait returns once the test allows one more tick,
// or when the loop's context ends.
class TickGate {
 public:
  bool Wait(const base::Context& ctx, base::Duration delay) {
    const auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    waits_.push_back(delay);
    const std::size_t mine = waits_.size();
    changed_.notify_all();
    changed_.wait(lock, [&] { return ctx.Done() || released_ >= mine; });
    return !ctx.Done();
  }
  void Tick() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  // The delays asked for once the loop has asked for at least `n`.
  std::vector<base::Duration> AwaitWaits(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kBound, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<base::Duration> waits_;
  std::size_t released_ = 0;
};

// The control plane's side of the loop: it keeps what it is sent and answers telemetry from a
// list (an acknowledgement by default); credentials and policy are not there.
class FakePlane {
 public:
  struct Seen {
    std::string path;
    std::string body;
    std::string authorization;
    std::string contentType;
  };

  FakePlane() {
    server_.Post("/v1/telemetry/batch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      note(req);
      auto [status, body] = answers_.empty() ? std::pair<int, std::string>(200, R"({"accepted":true})") : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Post("/v1/probe/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      note(req);
      res.set_content(R"({"accepted":1})", "application/json");
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      note(req);
      res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakePlane() {
    server_.stop();
    serving_.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(status, std::move(body));
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Batches() {
    std::vector<Seen> batches;
    for (auto& seen : Requests()) {
      if (seen.path == "/v1/telemetry/batch") batches.push_back(std::move(seen));
    }
    return batches;
  }
  // Waits until the path was asked `n` times.
  bool AwaitRequests(const std::string& path, std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] {
      return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(),
                                                    [&](const Seen& s) { return s.path == path; })) >= n;
    });
  }

 private:
  void note(const httplib::Request& req) {
    seen_.push_back({req.path, req.body, req.get_header_value("Authorization"), req.get_header_value("Content-Type")});
    changed_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<int, std::string>> answers_;
  std::vector<Seen> seen_;
};

telemetry::Batch decodeBatch(const std::string& text) {
  auto batch = telemetry::DecodeBatch(text);
  EXPECT_TRUE(batch.ok()) << text;
  return batch.ok() ? *batch : telemetry::Batch{};
}

}  // namespace

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = std::filesystem::path(::testing::TempDir()) / ("report-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(work);
    http204 = std::make_unique<LoopbackServer>(0, testing::serveNoContent);
    values.probe_url = "http://127.0.0.1:" + std::to_string(http204->Port()) + "/generate_204";
    values.server_name = "www.example.com";
    core = std::make_shared<FakeCore>();
  }
  void TearDown() override {
    client.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }

  std::shared_ptr<Client> makeClient() {
    Options options;
    options.now = [this] {
      std::lock_guard lock(nowMu);
      return now;
    };
    options.after = [](base::Duration, std::function<void()>) {};
    options.dialer.workDir = (work / "core").string();
    options.reportWait = [this](const base::Context& ctx, base::Duration delay) { return gate.Wait(ctx, delay); };
    client = Client::New(values, core, options);
    return client;
  }
  // A client connected through the fake core to one Reality node, with its entry port.
  int connectedClient() {
    makeClient();
    CredentialMap creds;
    creds["a"] = Credentials{.Password = testing::realityUUID("a"), .PublicKey = testing::kRealityPublicKey, .ShortID = "ab"};
    EXPECT_FALSE(client->SetCredentials(EncodeCredentials(creds)));
    EXPECT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs(
        {{.id = "a", .entry = "127.0.0.1:7101", .region = "JP", .protocols = {"reality"}, .weight = 0.5}})));
    const auto [port, err] = client->ListenEntry();
    EXPECT_FALSE(err) << err.Text();
    const auto [status, connectErr] = client->ConnectLine("");
    EXPECT_FALSE(connectErr) << connectErr.Text() << status;
    return port;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(nowMu);
    now += d;
  }
  std::int64_t unixNow() {
    std::lock_guard lock(nowMu);
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }
  // Waits until the running totals are `want`: the listener counts a relayed byte just after
  // writing it.
  bool awaitTraffic(const entry::Counters& want) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    nlohmann::ordered_json json;
    entry::to_json(json, want);
    const std::string text = base::EncodeJSON(json);
    while (client->Traffic() != text) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::pair<int, base::Error> postBatch(const std::string& origin, const std::string& text, bool* accepted = nullptr) {
    const httpc::Client http(httpc::NewTransport(), 10s);
    return client->postBatch(base::Context::Background(), http, origin, text, accepted);
  }
  std::pair<int, base::Error> postBatchRenewing(const std::string& origin, const std::string& text, bool* accepted) {
    const httpc::Client http(httpc::NewTransport(), 10s);
    return client->postBatchRenewing(base::Context::Background(), http, origin, text, accepted);
  }
  probe::Policy probePolicy() {
    std::lock_guard lock(client->probes_->mu);
    return client->probes_->policy;
  }

  std::filesystem::path work;
  provisioning::Values values;
  std::unique_ptr<LoopbackServer> http204;
  std::shared_ptr<FakeCore> core;
  TickGate gate;  // outlives the client, whose loop may wait in it
  std::shared_ptr<Client> client;
  std::mutex nowMu;
  SystemClock::time_point now = SystemClock::time_point(std::chrono::seconds(1'800'000'000));
};

namespace {

TEST(BuildBatch, RulesOfTheLiveNode) {
  using engine::State;
  const auto statusOf = [](State state, std::string node = "jp-01") {
    return engine::Status{.state = state, .node = std::move(node), .protocol = "hy2", .firstByteMs = 87};
  };
  struct Case {
    const char* name;
    engine::Status status;
    entry::Counters taken;
    std::string censor;
    int conns, timeout, reset;
  };
  const Case cases[] = {
      {"connected, no new connection", statusOf(State::kConnected), {.Up = 10, .Down = 20}, "", 1, 0, 0},
      {"connected with connections", statusOf(State::kConnected), {.Conns = 3}, "", 3, 0, 0},
      {"switching, no new connection", statusOf(State::kSwitching), {}, "", 1, 0, 0},
      {"connecting counts what it saw", statusOf(State::kConnecting), {}, "", 0, 0, 0},
      {"failed", statusOf(State::kFailed), {}, "", 1, 1, 0},
      {"failed with connections", statusOf(State::kFailed), {.Conns = 2}, "", 2, 1, 0},
      {"listener errors are resets", statusOf(State::kConnected), {.Conns = 1, .Errors = 4}, "", 1, 0, 4},
      {"stall without resets", statusOf(State::kConnected), {}, "udp", 1, 2, 0},
      {"stall on a failed line", statusOf(State::kFailed), {}, "udp", 1, 2, 0},
      {"stall with one reset", statusOf(State::kConnected), {.Errors = 1}, "udp", 1, 2, 1},
      {"stall with two resets", statusOf(State::kConnected), {.Errors = 2}, "udp", 1, 0, 2},
  };
  for (const auto& c : cases) {
    const auto batch = buildBatch("dev", {100, 115}, c.taken, c.status, c.censor, 115'250);
    ASSERT_EQ(batch.Nodes.size(), 1u) << c.name;
    const auto& node = batch.Nodes[0];
    EXPECT_EQ(node.Node, "jp-01") << c.name;
    EXPECT_EQ(node.Proto, "hy2") << c.name;
    EXPECT_EQ(node.Scenario, "S1") << c.name;
    EXPECT_EQ(node.Conns, c.conns) << c.name;
    EXPECT_EQ(node.Errors.Timeout, c.timeout) << c.name;
    EXPECT_EQ(node.Errors.Reset, c.reset) << c.name;
    EXPECT_EQ(node.Errors.DNS, 0) << c.name;
    EXPECT_EQ(node.Censor, c.censor) << c.name;
    EXPECT_EQ(node.RTT, (telemetry::Peak{87, 87, 87})) << c.name;
    EXPECT_EQ(node.TTFB, (telemetry::Peak{87, 87, 87})) << c.name;
    EXPECT_EQ(node.UpBytes, c.taken.Up) << c.name;
    EXPECT_EQ(node.DownBytes, c.taken.Down) << c.name;
  }
}

TEST(BuildBatch, NoLiveNodeAndTheFixedValues) {
  const auto batch = buildBatch("", {100, 115}, {.Up = 5, .Conns = 1}, engine::Status{.state = engine::State::kIdle},
                                "udp", 115'250);
  EXPECT_EQ(base::EncodeJSON(telemetry::ToJSON(batch)),
            R"({"v":1,"device":"unknown","window":{"start":100,"end":115},"nodes":null,)"
            R"("local":{"iface":"unknown","rssi":0,"phy":"","channel":0,"local_loss":0,"switches":0},)"
            R"("clock":{"mono_ms":115250,"srv_offset_ms":0}})");
}

TEST_F(ReportTest, WindowsCoverTheTimeSinceTheLastReportAtMostAnHourBack) {
  makeClient();
  const std::int64_t start = unixNow();
  struct Step {
    std::chrono::seconds pause;
    std::int64_t windowSeconds;
  };
  // The first report covers the 15 s before it; a pause over an hour does too.
  const Step steps[] = {{0s, 15}, {15s, 15}, {40s, 40}, {3600s, 3600}, {3601s, 15}, {7200s, 15}, {1s, 1}};
  std::int64_t at = start;
  for (const auto& step : steps) {
    advance(step.pause);
    at += step.pause.count();
    const auto batch = decodeBatch(client->CollectReport("dev"));
    EXPECT_EQ(batch.Window.End, at) << step.pause.count();
    EXPECT_EQ(batch.Window.Start, at - step.windowSeconds) << step.pause.count();
    EXPECT_EQ(batch.Clock.MonoMs, at * 1000);
    EXPECT_EQ(batch.Device, "dev");
    EXPECT_TRUE(batch.Nodes.empty());
  }
}

TEST_F(ReportTest, ReportsAndTrafficDoNotTakeEachOthersCounts) {
  LoopbackServer echo(0, testing::serveEcho);
  const int port = connectedClient();
  Flow flow(port, echo.Port());
  ASSERT_TRUE(flow.ok());
  ASSERT_EQ(flow.Echo("hello"), "hello");
  ASSERT_TRUE(awaitTraffic({.Up = 5, .Down = 5, .Conns = 1})) << client->Traffic();

  auto batch = decodeBatch(client->CollectReport("dev"));
  ASSERT_EQ(batch.Nodes.size(), 1u);
  EXPECT_EQ(batch.Nodes[0].Node, "a");
  EXPECT_EQ(batch.Nodes[0].Proto, "reality");
  EXPECT_EQ(batch.Nodes[0].UpBytes, 5);
  EXPECT_EQ(batch.Nodes[0].DownBytes, 5);
  EXPECT_EQ(batch.Nodes[0].Conns, 1);
  // The running totals stay.
  EXPECT_TRUE(awaitTraffic({.Up = 5, .Down = 5, .Conns = 1})) << client->Traffic();

  ASSERT_EQ(flow.Echo("abc"), "abc");
  ASSERT_TRUE(awaitTraffic({.Up = 8, .Down = 8, .Conns = 1})) << client->Traffic();
  batch = decodeBatch(client->CollectReport("dev"));
  ASSERT_EQ(batch.Nodes.size(), 1u);
  EXPECT_EQ(batch.Nodes[0].UpBytes, 3);
  EXPECT_EQ(batch.Nodes[0].DownBytes, 3);
  EXPECT_EQ(batch.Nodes[0].Conns, 1);  // none new, but the line is live

  batch = decodeBatch(client->CollectReport("dev"));
  ASSERT_EQ(batch.Nodes.size(), 1u);
  EXPECT_EQ(batch.Nodes[0].UpBytes, 0);
  EXPECT_EQ(batch.Nodes[0].DownBytes, 0);
  EXPECT_TRUE(awaitTraffic({.Up = 8, .Down = 8, .Conns = 1})) << client->Traffic();
}

TEST_F(ReportTest, CensorHintGoesIntoOneReport) {
  connectedClient();
  client->noteCensor("udp");
  auto batch = decodeBatch(client->CollectReport("dev"));
  ASSERT_EQ(batch.Nodes.size(), 1u);
  EXPECT_EQ(batch.Nodes[0].Censor, "udp");
  EXPECT_EQ(batch.Nodes[0].Errors.Timeout, 2);
  batch = decodeBatch(client->CollectReport("dev"));
  ASSERT_EQ(batch.Nodes.size(), 1u);
  EXPECT_EQ(batch.Nodes[0].Censor, "");
  EXPECT_EQ(batch.Nodes[0].Errors.Timeout, 0);
}

TEST_F(ReportTest, StartReportingNeedsAnOriginAndADevice) {
  makeClient();
  const struct {
    const char* origin;
    const char* device;
    const char* want;
  } cases[] = {
      {"  ", "dev", "client: report base URL required"},
      {"", "dev", "client: report base URL required"},
      {" // ", "dev", "client: report base URL required"},
      {"http://127.0.0.1:9", "", "client: device id required"},
  };
  for (const auto& c : cases) {
    const auto err = client->StartReporting(c.origin, c.device, "tok");
    EXPECT_EQ(err.Text(), c.want) << c.origin;
  }
  EXPECT_TRUE(gate.AwaitWaits(0).empty());  // no loop started
}

TEST_F(ReportTest, LoopTicksPostsPullsAndHonoursTheAcknowledgedInterval) {
  FakePlane plane;
  plane.Answer(200, R"({"accepted":true,"events_found":0,"next_interval_s":60,"used_bytes":123,"quota_bytes":1000,)"
                    R"("throttle_mbps":5,"over_quota":false,"blocked":false,"subscription":"trial","usage_source":"meter",)"
                    R"("period_end":"2027-01-01T00:00:00Z","probe_interval_s":600,"probe_epoch":7})");
  plane.Answer(200, R"({"accepted":true,"next_interval_s":0,"used_bytes":900,"quota_bytes":1000,"over_quota":true,"blocked":true})");
  makeClient();
  EXPECT_EQ(client->Account(), R"({"signed_in":false,"used_bytes":0,"quota_bytes":0,"throttle_mbps":0,)"
                               R"("over_quota":false,"blocked":false,"subscription":"","usage_source":""})");
  ASSERT_FALSE(client->StartReporting(plane.Origin() + "/ ", "dev-9", "tok-1"));

  EXPECT_EQ(gate.AwaitWaits(1), (std::vector<base::Duration>{2s}));
  EXPECT_TRUE(plane.Requests().empty());  // nothing before the first tick
  gate.Tick();
  ASSERT_EQ(gate.AwaitWaits(2).size(), 2u);
  EXPECT_EQ(gate.AwaitWaits(2)[1], base::Duration(60s));
  auto requests = plane.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/telemetry/batch");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-1");
  EXPECT_EQ(requests[0].contentType, "application/json");
  const auto first = decodeBatch(requests[0].body);
  EXPECT_EQ(first.Device, "dev-9");
  EXPECT_EQ(first.Window.End - first.Window.Start, 15);
  EXPECT_EQ(requests[1].path, "/v1/nodes/credentials");
  EXPECT_EQ(requests[1].authorization, "Bearer tok-1");
  EXPECT_EQ(client->Account(), R"({"signed_in":true,"used_bytes":123,"quota_bytes":1000,"throttle_mbps":5,)"
                               R"("over_quota":false,"blocked":false,"subscription":"trial","usage_source":"meter",)"
                               R"("period_end":"2027-01-01T00:00:00Z"})");
  EXPECT_EQ(probePolicy(), (probe::Policy{600, 7}));

  // An acknowledgement asking for 0 keeps the period it had.
  client->SetReportToken("tok-2");
  advance(60s);
  gate.Tick();
  EXPECT_EQ(gate.AwaitWaits(3), (std::vector<base::Duration>{2s, 60s, 60s}));
  const auto batches = plane.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].authorization, "Bearer tok-2");
  const auto second = decodeBatch(batches[1].body);
  EXPECT_EQ(second.Window.Start, first.Window.End);
  EXPECT_EQ(second.Window.End, first.Window.End + 60);
  EXPECT_EQ(client->Account(), R"({"signed_in":true,"used_bytes":900,"quota_bytes":1000,"throttle_mbps":0,)"
                               R"("over_quota":true,"blocked":true,"subscription":"","usage_source":""})");

  // Signing out reaches the view and the next report at once.
  client->SetReportToken("");
  EXPECT_EQ(base::DecodeJSONObject(client->Account())->at("signed_in"), false);
  gate.Tick();
  gate.AwaitWaits(4);
  ASSERT_EQ(plane.Batches().size(), 3u);
  EXPECT_EQ(plane.Batches()[2].authorization, "");
  client->StopReporting();
}

TEST_F(ReportTest, AFailedPostKeepsItsCountsAndWindowForTheNext) {
  FakePlane plane;
  plane.Answer(503, "busy");
  LoopbackServer echo(0, testing::serveEcho);
  const int port = connectedClient();
  Flow flow(port, echo.Port());
  ASSERT_TRUE(flow.ok());
  ASSERT_EQ(flow.Echo("hello"), "hello");
  ASSERT_TRUE(awaitTraffic({.Up = 5, .Down = 5, .Conns = 1}));

  ASSERT_FALSE(client->StartReporting(plane.Origin(), "dev", "tok"));
  gate.AwaitWaits(1);
  gate.Tick();
  // The period stays 15 s after a failure.
  EXPECT_EQ(gate.AwaitWaits(2), (std::vector<base::Duration>{2s, 15s}));
  ASSERT_EQ(plane.Batches().size(), 1u);
  const auto failed = decodeBatch(plane.Batches()[0].body);
  ASSERT_EQ(failed.Nodes.size(), 1u);
  EXPECT_EQ(failed.Nodes[0].UpBytes, 5);

  ASSERT_EQ(flow.Echo("abc"), "abc");
  ASSERT_TRUE(awaitTraffic({.Up = 8, .Down = 8, .Conns = 1}));
  advance(15s);
  gate.Tick();
  gate.AwaitWaits(3);
  ASSERT_EQ(plane.Batches().size(), 2u);
  const auto next = decodeBatch(plane.Batches()[1].body);
  ASSERT_EQ(next.Nodes.size(), 1u);
  EXPECT_EQ(next.Nodes[0].UpBytes, 8);
  EXPECT_EQ(next.Nodes[0].DownBytes, 8);
  EXPECT_EQ(next.Window.Start, failed.Window.Start);
  EXPECT_EQ(next.Window.End, failed.Window.End + 15);

  // Delivered counts are not sent again.
  advance(15s);
  gate.Tick();
  gate.AwaitWaits(4);
  ASSERT_EQ(plane.Batches().size(), 3u);
  const auto last = decodeBatch(plane.Batches()[2].body);
  ASSERT_EQ(last.Nodes.size(), 1u);
  EXPECT_EQ(last.Nodes[0].UpBytes, 0);
  EXPECT_EQ(last.Window.Start, next.Window.End);
}

TEST_F(ReportTest, AReportAnswered401RenewsTheTokenOnce) {
  const struct {
    const char* name;
    std::string token;         // held when the report goes out
    bool renewer;              // whether the shell gave one
    std::string renewed;       // what the renewal gives
    std::vector<int> answers;  // the control plane's statuses, in order
    std::vector<std::string> sent;  // the Authorization headers it saw
    bool ok;
    std::vector<std::string> refused;  // what the renewer was asked
  } cases[] = {
      {"renewed", "stale", true, "fresh", {401, 200}, {"Bearer stale", "Bearer fresh"}, true, {"stale"}},
      {"refused twice", "stale", true, "fresh", {401, 401}, {"Bearer stale", "Bearer fresh"}, false, {"stale"}},
      {"no renewal", "stale", true, "", {401}, {"Bearer stale"}, false, {"stale"}},
      {"no renewer", "stale", false, "", {401}, {"Bearer stale"}, false, {}},
      {"no token", "", true, "fresh", {401}, {""}, false, {}},
      {"other refusal", "stale", true, "fresh", {403}, {"Bearer stale"}, false, {}},
  };
  for (const auto& c : cases) {
    FakePlane plane;
    makeClient();
    client->SetReportToken(c.token);
    std::vector<std::string> asked;
    if (c.renewer) {
      client->SetTokenRenewer([&](const std::string& refused) {
        asked.push_back(refused);
        return c.renewed;
      });
    }
    for (const int status : c.answers) plane.Answer(status, status == 200 ? R"({"used_bytes":7})" : R"({"message":"invalid token"})");
    bool accepted = false;
    const auto [next, err] = postBatchRenewing(plane.Origin(), "{}", &accepted);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    EXPECT_EQ(accepted, c.ok) << c.name;
    std::vector<std::string> sent;
    for (const auto& batch : plane.Batches()) sent.push_back(batch.authorization);
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(asked, c.refused) << c.name;
    if (c.ok) {
      EXPECT_EQ(base::DecodeJSONObject(client->Account())->at("used_bytes"), 7) << c.name;
    }
    client.reset();
  }
}

TEST_F(ReportTest, PostBatchErrorsAndWhatTheyLeave) {
  FakePlane plane;
  makeClient();
  client->SetReportToken("stale");
  plane.Answer(401, R"({"message":"invalid token"})");
  bool accepted = true;
  auto [next, err] = postBatch(plane.Origin(), "{}", &accepted);
  EXPECT_EQ(err.Text(), R"(client: telemetry 401: {"message":"invalid token"})");
  EXPECT_FALSE(accepted);
  EXPECT_EQ(next, 0);

  // Taken but answered with something that is no acknowledgement: an error, the view stays.
  plane.Answer(200, R"({"used_bytes":"many"})");
  accepted = false;
  std::tie(next, err) = postBatch(plane.Origin(), "{}", &accepted);
  EXPECT_TRUE(err);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(base::DecodeJSONObject(client->Account())->at("used_bytes"), 0);

  // Nothing listens there.
  const std::string closed = "http://127.0.0.1:" + std::to_string(LoopbackServer(0, testing::serveEcho).Port());
  std::tie(next, err) = postBatch(closed, "{}", &accepted);
  EXPECT_TRUE(err);
}

TEST_F(ReportTest, StopsPromptlyOnStopRestartAndDestruction) {
  FakePlane plane;
  makeClient();
  ASSERT_FALSE(client->StartReporting(plane.Origin(), "dev", "tok"));
  gate.AwaitWaits(1);
  // A restart ends the running loop, whose wait ends with its context, and starts another.
  ASSERT_FALSE(client->StartReporting(plane.Origin(), "dev", "tok"));
  EXPECT_EQ(gate.AwaitWaits(2).size(), 2u);
  client->StopReporting();
  client->StopReporting();  // a second stop does nothing
  EXPECT_TRUE(plane.Requests().empty());

  ASSERT_FALSE(client->StartReporting(plane.Origin(), "dev", "tok"));
  gate.AwaitWaits(3);
  client.reset();  // joins the loop waiting in the gate
  EXPECT_TRUE(plane.Requests().empty());
}

TEST(ReportLoop, WaitsOnTheRealClockAndStopsAtOnce) {
  provisioning::Values values;
  const auto client = Client::New(values, std::shared_ptr<nodedial::Core>{},
                                  Options{.reportFirst = std::chrono::hours(1), .reportPeriod = std::chrono::hours(1)});
  ASSERT_FALSE(client->StartReporting("http://127.0.0.1:9", "dev", ""));
  const auto started = std::chrono::steady_clock::now();
  client->StopReporting();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
}

}  // namespace
}  // namespace brae::client
