#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "client/client.h"
#include "httpc/httpc.h"

namespace brae::client {

using namespace std::chrono_literals;

// Reaches the prober's state; probes answer from a table instead of the network.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = std::filesystem::path(::testing::TempDir()) / ("prober-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(work);
  }
  void TearDown() override {
    client.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }

  std::shared_ptr<Client> makeClient(base::Duration originProbeGap = {}) {
    Options options;
    options.originProbeGap = originProbeGap;
    options.now = [this] {
      std::lock_guard lock(nowMu);
      return now;
    };
    auto made = Client::New(provisioning::Values{}, std::shared_ptr<nodedial::Core>{}, options);
    (void)made->SetCredentialCache((work / "creds.bin").string());
    made->probes_->get = [this](const base::Context&, const probe::HTTPOptions& o) { return answer(o.URL); };
    return made;
  }

  // The probe of `url` as the table says: an origin that is up answers a pong.
  probe::HTTPOutcome answer(const std::string& url) {
    std::lock_guard lock(tableMu);
    ++asked[url];
    probe::HTTPOutcome out;
    const auto it = pongs.find(url);
    if (it == pongs.end()) {
      out.result.Class = "tcp_refused";
      out.result.Detail = "connect: connection refused";
      return out;
    }
    out.result.OK = true;
    out.result.Class = "ok";
    out.result.Status = 200;
    out.Body = it->second;
    return out;
  }
  void up(const std::string& origin, const std::string& body = R"({"brae":1,"t":1,"interval_s":600,"epoch":5})") {
    std::lock_guard lock(tableMu);
    pongs[origin + "/v1/ping"] = body;
  }
  void down(const std::string& origin) {
    std::lock_guard lock(tableMu);
    pongs.erase(origin + "/v1/ping");
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(nowMu);
    now += d;
  }

  // Waits for every background probe of the client to end.
  static void settle(Client& c) {
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks;
    {
      std::lock_guard lock(c.probes_->tasksMu);
      tasks.swap(c.probes_->tasks);
    }
    for (auto& t : tasks) t.second.join();
  }
  static std::vector<probe::Result> queue(Client& c) {
    std::lock_guard lock(c.probes_->mu);
    return {c.probes_->queue.begin(), c.probes_->queue.end()};
  }
  static std::int64_t shed(Client& c) {
    std::lock_guard lock(c.probes_->mu);
    return c.probes_->shed;
  }
  static void enqueue(Client& c, int n, const std::string& kind = "node") {
    std::lock_guard lock(c.probes_->mu);
    for (int i = 0; i < n; ++i) {
      c.probes_->enqueueLocked(probe::Result{.At = i, .Kind = kind, .Target = "n" + std::to_string(i), .Class = "ok"});
    }
  }
  static probe::Policy policy(Client& c) {
    std::lock_guard lock(c.probes_->mu);
    return c.probes_->policy;
  }
  static void save(Client& c) { c.saveProbeState(); }
  static void load(Client& c) { c.loadProbeState(); }
  static void noteDial(Client& c, const base::Context& ctx, const race::Candidate& cand, base::Duration elapsed,
                       const base::Result<race::ConnPtr>& result) {
    Client::noteDial(*c.probes_, ctx, cand, "reality", elapsed, result);
  }
  static std::vector<std::string> candidates(Client& c) {
    std::lock_guard lock(c.probes_->mu);
    return c.candidatesLocked();
  }
  std::filesystem::path stateFile() const { return work / "probe.json"; }

  std::filesystem::path work;
  std::shared_ptr<Client> client;
  std::mutex nowMu;
  SystemClock::time_point now = SystemClock::time_point(std::chrono::seconds(1'800'000'000));
  std::mutex tableMu;
  std::map<std::string, std::string> pongs;  // ping URL to answer body
  std::map<std::string, int> asked;
};

namespace {

const std::string kA = "http://127.0.0.1:7001";
const std::string kB = "http://127.0.0.1:7002";
const std::string kC = "http://localhost:7003";

TEST(ProberOrigins, WhichOriginsMayBeUsed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example", true},       {"https://api.example/v", false},  {"http://127.0.0.1:8080", true},
      {"http://localhost:1/", true},       {"http://10.0.2.2:9", true},      {"http://127.0.0.1:8080/x", false},
      {"http://api.example", false},       {"ftp://127.0.0.1", false},       {"", false},
      {"https://", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(apiOriginOK(text), ok) << text;
}

TEST(ProberOrigins, NodeErrorClasses) {
  EXPECT_EQ(classifyNodeErr(base::Error("nodedial: jp-01 probe: status 502")), "tunnel");
  EXPECT_EQ(classifyNodeErr(base::Error("nodedial: jp-01 start: bad config")), "setup");
  EXPECT_EQ(classifyNodeErr(base::Error::Wrap("x", ErrCertNotPinned)), "setup");
  EXPECT_EQ(classifyNodeErr(base::Error::Wrap("dial", base::ErrDeadlineExceeded)), "tunnel");
  EXPECT_EQ(classifyNodeErr(base::Error("odd")), "other");
}

TEST_F(ProberTest, CandidatesKeepThePrimaryFirstAndTheCommandLineReplacesTheConfiguration) {
  client = makeClient();
  client->setConfigAPIs({"https://cfg.example"});
  EXPECT_EQ(client->APIBase(" " + kA + "/ "), kA);
  EXPECT_EQ(candidates(*client), (std::vector<std::string>{kA, "https://cfg.example"}));
  client->SetExtraAPIs(kB + "/, not a url, " + kA + "," + kC);
  EXPECT_EQ(candidates(*client), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(client->APIBase(""), "");
  settle(*client);
}

TEST_F(ProberTest, FailsOverToTheFirstExtraThatAnswersAndBack) {
  client = makeClient();
  client->SetExtraAPIs(kB + "," + kC);
  up(kA);
  up(kB);
  up(kC);
  EXPECT_EQ(client->APIBase(kA), kA);
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kA);

  down(kA);
  advance(std::chrono::seconds(299));
  EXPECT_EQ(client->APIBase(kA), kA);  // no probe before five minutes
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kA);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(client->APIBase(kA), kA);  // this call starts the probe; the answer does not wait
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kB);

  up(kA);
  advance(std::chrono::seconds(300));
  client->APIBase(kA);
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kA);

  // Results are queued when an origin's class changes (or it is first seen).
  std::vector<std::string> seen;
  for (const auto& r : queue(*client)) {
    EXPECT_EQ(r.Kind, "api");
    EXPECT_EQ(r.Source, "sweep");
    EXPECT_EQ(r.Path, "direct");
    seen.push_back(r.Target + " " + r.Class);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{kA + " ok", kB + " ok", kC + " ok", kA + " tcp_refused", kA + " ok"}));
  EXPECT_EQ(policy(*client), (probe::Policy{600, 5}));

  // The choice survives a restart through the state file.
  client.reset();
  client = makeClient();
  client->SetExtraAPIs(kB);
  EXPECT_EQ(client->APIBase(kA), kA);
  settle(*client);
}

TEST_F(ProberTest, AShorterOriginProbeGapLooksAgainSooner) {
  client = makeClient(std::chrono::seconds(3));
  client->SetExtraAPIs(kB);
  up(kA);
  up(kB);
  EXPECT_EQ(client->APIBase(kA), kA);
  settle(*client);

  down(kA);
  advance(std::chrono::seconds(2));
  client->APIBase(kA);
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kA);  // not yet
  advance(std::chrono::seconds(1));
  client->APIBase(kA);
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kB);

  up(kA);
  advance(std::chrono::seconds(3));
  client->APIBase(kA);
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kA);
}

TEST_F(ProberTest, APingWithoutTheRightMarkCountsAsFailed) {
  client = makeClient();
  client->SetExtraAPIs(kB);
  up(kA, R"({"brae":2,"t":1})");
  up(kB);
  client->APIBase(kA);
  settle(*client);
  EXPECT_EQ(client->APIBase(kA), kB);
  const auto q = queue(*client);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Class, "bad_body");
  EXPECT_FALSE(q[0].OK);
}

TEST_F(ProberTest, TheQueueKeepsTheNewest400AndCountsTheRest) {
  client = makeClient();
  enqueue(*client, 450);
  const auto q = queue(*client);
  ASSERT_EQ(q.size(), 400u);
  EXPECT_EQ(q.front().Target, "n50");
  EXPECT_EQ(q.back().Target, "n449");
  EXPECT_EQ(shed(*client), 50);
}

TEST_F(ProberTest, TheQueueSurvivesARestartAndALongFileIsCut) {
  client = makeClient();
  load(*client);
  enqueue(*client, 3);
  save(*client);
  client.reset();
  client = makeClient();
  enqueue(*client, 1, "mirror");  // queued before the file is read: goes after its results
  load(*client);
  auto q = queue(*client);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].Target, "n0");
  EXPECT_EQ(q[3].Kind, "mirror");

  // A file holding 450 results loads the newest 400.
  nlohmann::ordered_json file;
  file["queue"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 450; ++i) file["queue"].push_back(probe::ToJSON(probe::Result{.Kind = "node", .Target = "f" + std::to_string(i)}));
  ASSERT_FALSE(base::WriteFileAtomic(stateFile(), base::EncodeJSON(file)));
  client.reset();
  client = makeClient();
  load(*client);
  q = queue(*client);
  ASSERT_EQ(q.size(), 400u);
  EXPECT_EQ(q.front().Target, "f50");
}

TEST_F(ProberTest, ADamagedStateFileIsIgnoredAndReplaced) {
  for (const std::string& damaged : std::vector<std::string>{"{\"queue\": [", "[]", "{\"queue\": 5}", std::string("\0\xff", 2)}) {
    ASSERT_FALSE(base::WriteFileAtomic(stateFile(), damaged));
    client = makeClient();
    enqueue(*client, 2);
    load(*client);
    EXPECT_EQ(queue(*client).size(), 2u);
    save(*client);
    const auto text = base::ReadFile(stateFile());
    ASSERT_TRUE(text.ok());
    const auto object = base::DecodeJSONObject(*text);
    ASSERT_TRUE(object.has_value()) << *text;
    EXPECT_EQ((*object)["queue"].size(), 2u);
    client.reset();
  }
}

TEST_F(ProberTest, DialsAreRecorded) {
  client = makeClient();
  struct Conn final : race::TimingConn {
    base::Error Close() override { return {}; }
    std::string Node() const override { return "jp-01"; }
    std::string Protocol() const override { return "hy2"; }
    race::Timings Timings() const override { return {.firstByte = 40ms, .total = 120ms}; }
  };
  const auto live = base::Context::Background();
  noteDial(*client, live, {"jp-01", "hy2", 1}, 200ms, race::ConnPtr(std::make_shared<Conn>()));
  noteDial(*client, live, {"us-01", "", 1}, 3s, base::Error("nodedial: us-01 probe: status 502"));
  auto [cancelled, cancel] = base::Context::WithCancel(live);
  cancel();
  noteDial(*client, cancelled, {"th-01", "hy2", 1}, 1s, base::Error("context canceled"));
  const auto q = queue(*client);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(base::EncodeJSON(probe::ToJSON(q[0])),
            R"({"t":1800000000,"kind":"node","target":"jp-01","proto":"hy2","path":"direct","src":"connect",)"
            R"("ok":true,"class":"ok","ttfb_ms":40,"total_ms":120})");
  EXPECT_EQ(q[1].Proto, "reality");
  EXPECT_EQ(q[1].Class, "tunnel");
  EXPECT_EQ(q[1].TotalMs, 3000);
  EXPECT_EQ(q[1].Detail, "nodedial: us-01 probe: status 502");
}

// A control plane whose probe-report endpoint answers with a chosen status.
class ReportServer {
 public:
  ReportServer() {
    server_.Post("/v1/probe/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      auth_ = req.get_header_value("Authorization");
      if (during_) during_();
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);  // stop() before this is lost
  }
  ~ReportServer() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body, std::function<void()> during = nullptr) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
    during_ = std::move(during);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::function<void()> during_;
  std::vector<std::string> bodies_;
  std::string auth_;
};

TEST_F(ProberTest, UploadsInBatchesWithBackOff) {
  ReportServer server;
  client = makeClient();
  load(*client);
  httpc::Client http(httpc::NewTransport(), 5s);
  const auto ctx = base::Context::Background();
  enqueue(*client, 350);

  server.answer(429, "");
  client->uploadProbes(ctx, http, server.origin(), "dev1", "tok");
  EXPECT_EQ(queue(*client).size(), 350u);
  EXPECT_EQ(server.auth(), "Bearer tok");
  advance(60s);
  client->uploadProbes(ctx, http, server.origin(), "dev1", "tok");
  EXPECT_EQ(server.bodies().size(), 1u) << "no upload within 120 s of a 429";
  advance(61s);

  // 50 results trimmed while a batch of 300 is in flight: 250 more go after acceptance.
  server.answer(200, R"({"accepted":300,"interval_s":900,"epoch":4})", [this] { enqueue(*client, 100); });
  client->uploadProbes(ctx, http, server.origin(), "dev1", "");
  auto q = queue(*client);
  EXPECT_EQ(q.size(), 150u);
  EXPECT_EQ(q.front().Target, "n300");
  EXPECT_EQ(shed(*client), 50 + 250);
  EXPECT_EQ(policy(*client), (probe::Policy{900, 4}));
  const auto report = probe::DecodeReport(server.bodies().back());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->Device, "dev1");
  EXPECT_EQ(report->Platform, "windows");
  EXPECT_EQ(report->Results.size(), 300u);

  advance(10s);
  client->uploadProbes(ctx, http, server.origin(), "dev1", "");
  EXPECT_EQ(server.bodies().size(), 2u) << "uploads are at least 20 s apart";
  advance(10s);
  server.answer(400, "bad");
  client->uploadProbes(ctx, http, server.origin(), "dev1", "");
  EXPECT_TRUE(queue(*client).empty()) << "a batch answered 400 is dropped";

  // The accepted upload was saved.
  client.reset();
  client = makeClient();
  load(*client);
  EXPECT_TRUE(queue(*client).empty());
}

TEST(ProberUpload, AnswersByStatus) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
    base::Duration backoff;
    bool policy;
  };
  const std::vector<Case> cases = {
      {200, R"({"accepted":1,"interval_s":60,"epoch":2})", true, {}, true},
      {204, "", true, {}, false},
      {404, "", false, 30min, false},
      {429, "", false, 120s, false},
      {302, "", false, 60s, false},
      {401, "", false, 60s, false},
      {503, "", false, 60s, false},
      {413, "", true, {}, false},
  };
  ReportServer server;
  httpc::Client http(httpc::NewTransport(), 5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.answer(c.status, c.body);
    const auto posted = postProbes(base::Context::Background(), http, server.origin(), "", probe::Report{});
    EXPECT_EQ(posted.accepted, c.accepted);
    EXPECT_EQ(posted.backoff, c.backoff);
    EXPECT_EQ(posted.policy.has_value(), c.policy);
  }
  const auto unreachable = postProbes(base::Context::Background(), http, "http://127.0.0.1:1", "", probe::Report{});
  EXPECT_FALSE(unreachable.accepted);
  EXPECT_EQ(unreachable.backoff, base::Duration{});
}

}  // namespace
}  // namespace brae::client
