/*
 * Checks the client end to end against the fake core: status rewriting, protocol and spec choice,
 * credential merging, and draining of retired connections. It also covers fleet replacement with
 * week-long fallback lines, the sealed fleet cache, and connecting and switching through the entry
 * port. Policy packs are signed with a fresh Ed25519 key, and node probes are run with an injected
 * dial function. Timers are run by hand from the fixture's list, and time moves only when a test
 * changes `now`. Malformed or rejected input is checked to leave the earlier state in place.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <random>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "client/client_fixture_test.h"
#include "client/fake_core_test.h"
#include "engine/engine.h"
#include "engine/node_json.h"
#include "httpc/httpc.h"
#include "nodedial/test_certs.h"
#include "policy/policy.h"

#include <openssl/evp.h>

namespace brae::client {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::Flow;
using testing::LoopbackServer;

namespace {

// Counts Close calls, so the retire test can see which draining connection was closed and when.
class CountingConn : public race::Conn {
 public:
  explicit CountingConn(std::string node) : node_(std::move(node)) {}
  base::Error Close() override {
    // Atomic, because a timer callback may close the connection on another thread.
    ++closes;
    return {};
  }
  std::string Node() const override { return node_; }
  std::string Protocol() const override { return "hy2"; }
  std::atomic<int> closes{0};

 private:
  std::string node_;
};

// Answers every request with `response` and keeps the requests.
class FakeTransport : public httpc::Transport {
 public:
  // Every call returns the same stored response; requests are kept under `mu` so the test can read
  // their URL and headers afterwards.
  base::Result<httpc::Response> RoundTrip(const httpc::Request& request, httpc::Duration /*timeout*/,
                                          const base::Context& /*ctx*/) override {
    std::lock_guard lock(mu);
    requests.push_back(request);
    return response;
  }
  std::mutex mu;
  httpc::Response response;
  std::vector<httpc::Request> requests;
};

}  // namespace

// "~prev" is dropped only when a quote follows it directly: "a~prevx" and "~prev is kept" pass
// through unchanged.
TEST(StatusRewrite, DropsThePrevSuffixBeforeAQuote) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"node":"us-01~prev","warm_pool":["jp-01~prev","th-01"]})", R"({"node":"us-01","warm_pool":["jp-01","th-01"]})"},
      {R"({"reason":"已切换到 us-01~prev"})", R"({"reason":"已切换到 us-01"})"},
      {R"({"node":"a~prevx","reason":"~prev is kept"})", R"({"node":"a~prevx","reason":"~prev is kept"})"},
      {R"({"node":""})", R"({"node":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteStatus(c.in), c.want) << c.in;
}

// With a password, hy2 needs the certificate and reality needs the public key. Without a password
// nothing is usable, whatever else is set. The result is ordered hy2 before reality, and tuic
// never appears.
TEST(Protocols, UsableAndDialable) {
  const std::string cert = nodedial::testing::MakeCert({.cn = "www.example.com", .alt = {"DNS:www.example.com"}});
  const std::vector<std::string> both{"reality", "hy2", "tuic"};
  const std::string pk = testing::kRealityPublicKey;
  EXPECT_EQ(usableProtocols(both, "p", "", pk, "", "", cert), (std::vector<std::string>{"hy2", "reality"}));
  EXPECT_EQ(usableProtocols(both, "p", "", "", "", "", cert), (std::vector<std::string>{"hy2"}));
  EXPECT_EQ(usableProtocols(both, "p", "", pk, "", "", ""), (std::vector<std::string>{"reality"}));
  EXPECT_TRUE(usableProtocols(both, "", "o", pk, "s", "n", cert).empty());
  // The server-name argument filters further: hy2 is left out when the node's own server name does
  // not match the certificate.
  EXPECT_EQ(dialableProtocols(both, "www.example.com", "p", "", pk, "", "", cert),
            (std::vector<std::string>{"hy2", "reality"}));
  // The node's own server name does not match the certificate.
  EXPECT_EQ(dialableProtocols(both, "www.example.com", "p", "", pk, "", "other.example", cert),
            (std::vector<std::string>{"reality"}));
}

TEST_F(ClientTest, NotInitialisedStandIn) {
  // Built without Client::New, so it has no engine; each entry point must report "client: not
  // initialised" instead of failing.
  struct StandIn : Client {};
  StandIn stand_in;
  EXPECT_EQ(stand_in.SetNodes("[]").Text(), "client: not initialised");
  auto [status, err] = stand_in.Connect("");
  EXPECT_EQ(err.Text(), "client: not initialised");
  // Even when it fails, Connect still returns a status, and that status reads idle.
  EXPECT_EQ(stateOf(status), "idle");
  EXPECT_EQ(stand_in.ListenEntry().second.Text(), "client: not initialised");
}

TEST_F(ClientTest, SpecSelection) {
  makeClient();
  const std::string cert = nodedial::testing::MakeCert({.cn = "www.example.com", .alt = {"DNS:www.example.com"}});
  const Credentials hy2{.Password = "pw", .ObfsPassword = "ob", .TLSCert = cert};
  const Credentials reality{.Password = testing::realityUUID("r"), .PublicKey = testing::kRealityPublicKey, .ShortID = "ab",
                            .SNI = "r.example"};
  const engine::NodeSpec both{.id = "jp-01", .entry = "203.0.113.1:443", .protocols = {"reality", "hy2"}};
  const struct {
    const char* name;
    engine::NodeSpec node;
    Credentials cred;
    std::string protocol;  // empty: an error is wanted
    std::string error;
  } cases[] = {
      {"hy2 usable", both, hy2, "hy2", ""},
      {"reality only", both, reality, "reality", ""},
      {"neither: hy2 listed, not pinned", both, {}, "", "client: hysteria2 certificate is not pinned: "},
      {"no protocol", {.id = "x", .entry = "203.0.113.1:443"}, hy2, "", "client: node lists no protocol"},
  };
  for (const auto& c : cases) {
    // Only the start of the error is compared, since the text continues with details after the
    // colon.
    auto spec = specWith(*client, c.node, c.cred);
    if (c.protocol.empty()) {
      ASSERT_FALSE(spec.ok()) << c.name;
      EXPECT_TRUE(spec.error().Text().starts_with(c.error)) << c.name << ": " << spec.error().Text();
      continue;
    }
    ASSERT_TRUE(spec.ok()) << c.name << ": " << spec.error().Text();
    EXPECT_EQ(spec->Protocol, c.protocol) << c.name;
    EXPECT_EQ(spec->Server, "203.0.113.1");
    EXPECT_EQ(spec->Port, 443);
    EXPECT_EQ(spec->ProbeURL, values.probe_url);
  }
  auto spec = specWith(*client, both, hy2);
  // The hy2 SNI comes from the provisioning server_name, not from the credentials; for reality the
  // credentials' own SNI is used.
  EXPECT_EQ(spec->SNI, "www.example.com");
  EXPECT_EQ(spec->TLSCert, cert);
  EXPECT_EQ(spec->ObfsPassword, "ob");
  spec = specWith(*client, both, reality);
  EXPECT_EQ(spec->SNI, "r.example");
  EXPECT_EQ(spec->PublicKey, testing::kRealityPublicKey);
  EXPECT_TRUE(spec->TLSCert.empty());
}

TEST_F(ClientTest, SetNodesLeavesUnpinnedOutAndNamesBadNodes) {
  makeClient();
  const std::string cert = nodedial::testing::MakeCert({.cn = "other.example", .alt = {"DNS:other.example"}});
  ASSERT_FALSE(client->SetCredentials(
      R"({"bad":{"password":"p","tls_cert":)" + base::EncodeJSON(nlohmann::json(cert)) +
      R"(},"good":{"password":")" + testing::realityUUID("good") + R"(","public_key":")" +
      testing::kRealityPublicKey + R"("}})"));
  const std::vector<engine::NodeSpec> nodes{
      {.id = "bad", .entry = "127.0.0.1:1", .protocols = {"hy2"}, .weight = 1},
      {.id = "good", .entry = "127.0.0.1:2", .protocols = {"reality", "hy2"}, .weight = 1}};
  // SetNodes reports no error even though "bad" is left out. The hy2 entry of "good" is also
  // dropped, because it has no pinned certificate.
  EXPECT_FALSE(client->SetNodes(engine::EncodeNodeSpecs(nodes)));
  const auto registered = engineOf(*client)->Nodes();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].id, "good");
  EXPECT_EQ(registered[0].protocols, (std::vector<std::string>{"reality"}));

  // A non-numeric port makes SetNodes fail, and the error begins with the node's id.
  const auto err = client->SetNodes(R"([{"id":"odd","entry":"h:nope","protocols":["reality"]}])");
  EXPECT_TRUE(err.Text().starts_with("odd: ")) << "[" << err.Text() << "]";
  EXPECT_FALSE(client->SetNodes("{").ok());
}

TEST_F(ClientTest, CredentialsReplaceWholeAndKeepPinnedCerts) {
  makeClient();
  // A false return means no error, matching the other ASSERT_FALSE calls on errors.
  EXPECT_FALSE(client->SetCredentials(R"({"a":{"password":"1","tls_cert":"PEM"},"b":{"password":"2"}})"));
  // A JSON array is the wrong shape; the call fails and the map is left as it was.
  EXPECT_TRUE(client->SetCredentials("[1]"));  // nothing changes
  // A number where a string is expected also fails, so the two earlier entries remain.
  EXPECT_TRUE(client->SetCredentials(R"({"a":{"password":7}})"));
  EXPECT_EQ(creds(*client).size(), 2u);
  // A good document replaces the whole map, so "b" is removed.
  EXPECT_FALSE(client->SetCredentials(R"({"a":{"password":"1","tls_cert":"PEM"}})"));
  EXPECT_EQ(creds(*client).size(), 1u);

  // An incoming entry without certificate keeps the pinned one; an equal entry changes nothing.
  EXPECT_TRUE(merge(*client, {{"a", Credentials{.Password = "new"}}}));
  // The incoming entry had no certificate, so the pinned "PEM" stays next to the new password.
  EXPECT_EQ(creds(*client)["a"], (Credentials{.Password = "new", .TLSCert = "PEM"}));
  // false: an identical entry changes nothing.
  EXPECT_FALSE(merge(*client, {{"a", Credentials{.Password = "new"}}}));
  // Merging adds new ids and removes none, so the map grows to two.
  EXPECT_TRUE(merge(*client, {{"z", Credentials{.Password = "z"}}}));
  EXPECT_EQ(creds(*client).size(), 2u);
}

// At most three connections drain at once. A fourth pushes the oldest out and closes it at once.
// Each retire of a real connection schedules a 90 s timer, even for the one later pushed out, so
// four timers exist. Retiring null schedules nothing.
TEST_F(ClientTest, RetireDrainsAtMostThreeFor90Seconds) {
  makeClient();
  std::vector<std::shared_ptr<CountingConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_shared<CountingConn>("n" + std::to_string(i)));
    retire(*client, conns.back());
  }
  retire(*client, nullptr);  // nothing
  EXPECT_EQ(conns[0]->closes, 1);  // pushed out by the fourth
  for (int i = 1; i < 4; ++i) EXPECT_EQ(conns[i]->closes, 0);
  EXPECT_EQ(draining(*client), 3u);

  std::vector<std::pair<base::Duration, std::function<void()>>> fired;
  {
    std::lock_guard lock(timersMu);
    // The timers are swapped out under the lock, so they run later without holding timersMu.
    fired.swap(timers);
  }
  ASSERT_EQ(fired.size(), 4u);
  for (const auto& [delay, fn] : fired) EXPECT_EQ(delay, 90s);
  // The third connection's own timer closes it and removes it from the draining set.
  fired[2].second();
  EXPECT_EQ(conns[2]->closes, 1);
  EXPECT_EQ(draining(*client), 2u);
  // fired[2] runs a second time here, so each connection must be closed at least once, not exactly
  // once.
  for (auto& [delay, fn] : fired) fn();
  EXPECT_EQ(draining(*client), 0u);
  for (int i = 1; i < 4; ++i) EXPECT_GE(conns[i]->closes, 1);
}

TEST_F(ClientTest, FleetApplyKeepsDroppedLinesForAWeek) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b", "r"})));
  const auto credsNow = *DecodeCredentials(realityCreds({"a", "b"}));
  // The node with an empty id is dropped. Lines() lists only id and region, in fleet order.
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 1001), node("b", 1002), node("", 1003)})));
  EXPECT_EQ(client->Lines(), R"([{"id":"a","region":"JP"},{"id":"b","region":"JP"}])");

  // The first list from the control plane replaces the seeded fleet; nothing left it.
  client->applyFleet(credsNow, {node("a", 1001), node("b", 1002, 1.7)});
  EXPECT_TRUE(fallback(*client).empty());
  EXPECT_EQ(client->fleetSnapshot()[1].weight, 1.0);

  // a leaves: it becomes the first fallback line and a last resort under "a~prev".
  client->applyFleet(credsNow, {node("b", 1002)});
  ASSERT_EQ(fallback(*client).size(), 1u);
  EXPECT_EQ(fallback(*client)[0].Node.id, "a");
  // Dropped stores the clock's seconds at the moment the line left: the fixture's start value.
  EXPECT_EQ(fallback(*client)[0].Dropped, 1'800'000'000);
  auto resort = lastResort(*client);
  ASSERT_EQ(resort.size(), 1u);
  // The last-resort copy gets the "~prev" suffix, so it cannot clash with a fleet id.
  EXPECT_EQ(resort[0].id, "a~prev");

  // A rescue line with the same id and entry is offered once; another rescue line after it.
  setRescue(*client, {fallbackLine{.Node = node("a", 1001), .Cred = credsNow.at("a")},
                      fallbackLine{.Node = node("r", 1009)}});
  // The rescue "a" matches the fallback "a" on both id and entry, so only two lines result, with
  // "r" last.
  resort = lastResort(*client);
  ASSERT_EQ(resort.size(), 2u);
  EXPECT_EQ(resort[1].id, "r~prev");
  // Every entry the client may dial, each once: the fleet, the fallback and the rescue lines.
  EXPECT_EQ(client->nodeEntries(), (std::vector<std::string>{"127.0.0.1:1002", "127.0.0.1:1001", "127.0.0.1:1009"}));

  // Eight days later the fallback line is gone; the rescue lines have no age.
  now += std::chrono::hours(24 * 8);
  setRescue(*client, {});
  // Eight days is past the one-week limit, so the fallback "a" expires; with no rescue lines
  // nothing remains.
  EXPECT_TRUE(lastResort(*client).empty());
  setRescue(*client, {fallbackLine{.Node = node("r", 1009)}});
  EXPECT_EQ(lastResort(*client).size(), 1u);

  // The same usable list again replaces nothing.
  client->applyFleet(credsNow, {node("b", 1002)});
  EXPECT_EQ(client->fleetSnapshot().size(), 1u);
  // A list with no usable node changes nothing.
  client->applyFleet({}, {node("q", 1005)});
  // The list with no usable node was dropped because the credentials passed in were empty.
  EXPECT_EQ(client->fleetSnapshot()[0].id, "b");
}

// Checks that seeding drops the empty id, the node without credentials and the unparsable entry.
// For the two "a" entries, the first one wins, and its weight -0.2 is clamped to 0.
TEST_F(ClientTest, SeedNodesKeepsUsableNodesOnce) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  auto low = node("a", 1001, -0.2);
  auto again = node("a", 1002, 0.9);
  auto unknown = node("c", 1003);  // no credentials
  auto noEntry = node("b", 1004);
  noEntry.entry = "h:nope";
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("", 1000), low, again, unknown, noEntry})));
  const auto fleet = client->fleetSnapshot();
  ASSERT_EQ(fleet.size(), 1u);
  EXPECT_EQ(fleet[0].entry, "127.0.0.1:1001");
  EXPECT_EQ(fleet[0].weight, 0.0);
  // Nothing usable: no error, and the fleet stays.
  EXPECT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({unknown})));
  EXPECT_EQ(client->fleetSnapshot().size(), 1u);
}

// switchToFallback with no fallback line reports ErrNoFallback, which callers can match with
// base::Is.
TEST_F(ClientTest, NoFallbackLine) {
  makeClient();
  EXPECT_TRUE(base::Is(client->switchToFallback(), ErrNoFallback));
  EXPECT_EQ(ErrNoFallback.Text(), "client: no fallback line");
}

TEST_F(ClientTest, ConnectThroughTheEntryPortAndSwitch) {
  LoopbackServer echo(0, testing::serveEcho);
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 2001, 0.9), node("b", 2002, 0.1)})));

  // A second ListenEntry call returns the same port instead of opening another listener.
  auto [port, listenErr] = client->ListenEntry();
  ASSERT_FALSE(listenErr) << listenErr.Text();
  EXPECT_EQ(client->ListenEntry().first, port);

  // An empty id lets the client choose the line itself.
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text() << " " << status;
  EXPECT_EQ(stateOf(status), "connected");
  const std::string first = nodeOf(status);
  EXPECT_GT(client->tunnelPort(), 0);

  // Flow opens a connection through the entry port to the echo server and keeps it open.
  Flow before(port, echo.Port());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.Echo("hello"), "hello");

  // A manual choice of the other line switches; the old flow keeps running while it drains.
  const std::string other = first == "a" ? "b" : "a";
  const int otherPort = other == "a" ? 2001 : 2002;
  std::tie(status, err) = client->ConnectLine(other);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(nodeOf(status), other);
  // Naming a line puts the client in manual mode; the empty id and an unknown id give auto.
  EXPECT_EQ(base::StringMember(*base::DecodeJSON(client->Status()), "mode"), "manual");
  EXPECT_EQ(engineOf(*client)->Nodes().size(), 2u);  // the whole fleet is back
  EXPECT_EQ(before.Echo("still here"), "still here");

  // The new line's flow count is taken first, so the check below shows the next flow went to it.
  const int flowsAfterSwitch = core->Flows(otherPort);
  Flow after(port, echo.Port());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.Echo("new"), "new");
  EXPECT_GT(core->Flows(otherPort), flowsAfterSwitch);  // new flows go to the new line
  EXPECT_NE(client->Traffic(), R"({"up":0,"down":0,"conns":0,"errors":0})");

  // A switch goes to another line, even while the one just left cannot be dialled afresh.
  core->SetDown(otherPort, true);
  ASSERT_FALSE(engineOf(*client)->SetMode("auto"));
  // The line just left is marked down at its entry, yet the switch must still land on the first
  // line.
  std::tie(status, err) = client->SwitchToAnotherNode("");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(nodeOf(status), first);
  Flow third(port, echo.Port());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.Echo("third"), "third");

  // An id outside the fleet connects automatically.
  std::tie(status, err) = client->ConnectLine("zz-09");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(base::StringMember(*base::DecodeJSON(status), "mode"), "auto");

  // Disconnect returns the idle status directly, and the system proxy port goes back to 0.
  const std::string idle = client->Disconnect();
  EXPECT_EQ(stateOf(idle), "idle");
  EXPECT_EQ(client->SystemProxyPort(), 0);
}

TEST_F(ClientTest, FallbackLineConnectsWhenTheFleetIsDown) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  const auto credsNow = *DecodeCredentials(realityCreds({"a", "b"}));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 3001), node("b", 3002)})));
  // The first apply replaces the seeded fleet; the second drops "a", which makes it a fallback
  // line.
  client->applyFleet(credsNow, {node("a", 3001), node("b", 3002)});
  client->applyFleet(credsNow, {node("b", 3002)});  // a is now a fallback line
  // With "b" down, only the fallback copy of "a" can connect.
  core->SetDown(3002, true);

  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text() << " " << status;
  EXPECT_EQ(nodeOf(status), "a");  // registered as a~prev, shown plain
  EXPECT_EQ(nodeOf(client->Status()), "a");
  // The engine holds the "~prev" id; only the client's status rewrites it back to "a".
  EXPECT_EQ(engineOf(*client)->Status().node, "a~prev");
  const auto registered = engineOf(*client)->Nodes();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].id, "b");  // the registry holds the fleet again
}

TEST_F(ClientTest, LeavesALiveLineThatLeftTheFleet) {
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  const auto credsNow = *DecodeCredentials(realityCreds({"a", "b"}));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 4001), node("b", 4002)})));
  client->applyFleet(credsNow, {node("a", 4001), node("b", 4002)});
  auto [status, err] = client->ConnectLine("a");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(nodeOf(status), "a");

  // Dropping the live line from the fleet moves the connection to "b" and keeps "a" as a fallback.
  client->applyFleet(credsNow, {node("b", 4002)});
  EXPECT_EQ(nodeOf(client->Status()), "b");
  EXPECT_EQ(fallback(*client).at(0).Node.id, "a");
}

// A 500, a 304, an empty document and a non-JSON body each leave the fleet empty, and no cache
// file is written. Only the good answer applies its fleet and credentials and writes the cache.
// The request carries the report token as a bearer token and the protocol list "hy2,reality".
TEST_F(ClientTest, PullCredentialsAppliesOnlyAGoodAnswer) {
  makeClient();
  const auto path = work / "creds.bin";
  ASSERT_FALSE(client->SetCredentialCache(path.string()));
  client->SetReportToken("tok");
  auto transport = std::make_shared<FakeTransport>();
  const httpc::Client http(transport, 5s);
  const auto pull = [&](int status, std::string body) {
    transport->response = httpc::Response{.status = status, .body = std::move(body)};
    client->pullCredentials(base::Context::Background(), http, "https://api.example");
  };
  const std::string good = R"({"credentials":{"a":{"password":")" + testing::realityUUID("a") +
                           R"(","public_key":")" + testing::kRealityPublicKey +
                           R"("}},"nodes":[{"id":"a","entry":"127.0.0.1:6001","protocols":["reality"],"weight":0.5}]})";
  pull(500, good);
  pull(304, good);
  pull(200, R"({"credentials":{},"nodes":[]})");
  pull(200, "not json");
  EXPECT_TRUE(client->fleetSnapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  pull(200, good);
  ASSERT_EQ(client->fleetSnapshot().size(), 1u);
  EXPECT_EQ(creds(*client).at("a").Password, testing::realityUUID("a"));
  EXPECT_TRUE(std::filesystem::exists(path));
  const auto& request = transport->requests.back();
  EXPECT_EQ(request.url, "https://api.example/v1/nodes/credentials");
  EXPECT_EQ(request.headers, (httpc::Headers{{"Authorization", "Bearer tok"}, {"X-Brae-Protocols", "hy2,reality"}}));
}

// The directory "data" is not made by the test; the save must create it. The cache written by
// applyFleet is read back by SetCredentialCache in the next client. The later SeedNodes call then
// leaves the cached fleet and its fallback line in place.
TEST_F(ClientTest, SealedCacheCarriesTheRemoteFleet) {
  const auto path = work / "data" / "creds.bin";
  makeClient();
  ASSERT_FALSE(client->SetCredentialCache(path.string()));
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5001)})));
  client->applyFleet(*DecodeCredentials(realityCreds({"a", "b"})), {node("b", 5002)});
  ASSERT_TRUE(std::filesystem::exists(path));

  // The next run starts from the cached fleet, not the seed list.
  client.reset();
  makeClient();
  ASSERT_FALSE(client->SetCredentialCache(path.string()));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5001)})));
  ASSERT_EQ(client->fleetSnapshot().size(), 1u);
  EXPECT_EQ(client->fleetSnapshot()[0].id, "b");
  EXPECT_EQ(fallback(*client).at(0).Node.id, "a");

  // Under another key the cache is ignored: the seed list serves.
  client.reset();
  // Flipping one bit of the key makes the cache unreadable. SetCredentialCache still reports no
  // error, and the seed list is used.
  values.fleet_key[0] ^= 1;
  makeClient();
  EXPECT_FALSE(client->SetCredentialCache(path.string()));
  ASSERT_FALSE(client->SetCredentials(realityCreds({"a"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 5001)})));
  EXPECT_EQ(client->fleetSnapshot().at(0).id, "a");
  EXPECT_TRUE(fallback(*client).empty());
  EXPECT_TRUE(client->SetCredentialCache("").Text() == "client: empty credential cache path");
}

// A missing file loads as an empty fleet, not as an error. Each save uses a fresh nonce, so two
// saves of the same data give different bytes, and no ".tmp" file is left behind. A wrong key, one
// flipped bit and a five-byte file all fail to load; the short file is reported as truncated.
TEST(SealedFleet, RoundTripAndDamage) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("sealed-" + std::to_string(std::random_device{}()));
  const auto path = dir / "creds.bin";
  provisioning::Key key{};
  key[5] = 9;
  const CredentialMap creds{{"jp-01", Credentials{.Password = "p", .TLSCert = "PEM"}}};
  const std::vector<engine::NodeSpec> nodes{{.id = "jp-01", .entry = "127.0.0.1:8443", .protocols = {"hy2"}, .weight = 0.5}};
  const std::vector<fallbackLine> fallback{{.Node = nodes[0], .Cred = creds.at("jp-01"), .Dropped = 42}};

  auto missing = loadSealedFleet(path, key);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->Credentials.empty());

  ASSERT_FALSE(saveSealedFleet(path, key, creds, nodes, fallback));
  const std::string first = *base::ReadFile(path);
  ASSERT_FALSE(saveSealedFleet(path, key, creds, nodes, fallback));
  const std::string second = *base::ReadFile(path);
  EXPECT_NE(first, second);  // fresh nonce
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  auto loaded = loadSealedFleet(path, key);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->Credentials, creds);
  ASSERT_EQ(loaded->Nodes.size(), 1u);
  EXPECT_EQ(loaded->Nodes[0].entry, "127.0.0.1:8443");
  ASSERT_EQ(loaded->Fallback.size(), 1u);
  EXPECT_EQ(loaded->Fallback[0].Dropped, 42);
  EXPECT_EQ(loaded->Fallback[0].Cred.TLSCert, "PEM");

  provisioning::Key other = key;
  other[0] = 1;
  EXPECT_FALSE(loadSealedFleet(path, other).ok());

  std::string damaged = second;
  // Flips a single bit in the middle of the sealed bytes.
  damaged[damaged.size() / 2] ^= 0x20;
  ASSERT_FALSE(base::WriteFileAtomic(path, damaged));
  EXPECT_FALSE(loadSealedFleet(path, key).ok());

  ASSERT_FALSE(base::WriteFileAtomic(path, "12345"));
  EXPECT_EQ(loadSealedFleet(path, key).error().Text(), "client: fleet cache truncated");

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(FleetDoc, EncodingLeavesEmptyMembersOut) {
  // An empty document still writes "credentials"; empty members inside each entry are left out,
  // and ids come out sorted.
  EXPECT_EQ(EncodeFleetDoc({}), R"({"credentials":{}})");
  const fleetDoc doc{.Credentials = {{"b", {.Password = "2"}}, {"a", {.SNI = "s"}}}};
  EXPECT_EQ(EncodeFleetDoc(doc), R"({"credentials":{"a":{"sni":"s"},"b":{"password":"2"}}})");
  // Decoding accepts the capitalised "Credentials" key and a null "nodes", but a numeric password
  // fails the whole document.
  auto decoded = DecodeFleetDoc(R"({"Credentials":{"a":{"password":"x"}},"nodes":null,"fallback":[{"node":{"id":"z","entry":"h:1"},"dropped":5}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(decoded->Credentials.at("a").Password, "x");
  EXPECT_EQ(decoded->Fallback.at(0).Node.id, "z");
  EXPECT_FALSE(DecodeFleetDoc(R"({"credentials":{"a":{"password":1}}})").ok());
}

// ---- Policy packs ----

namespace {

struct PolicyKey {
  std::string seed;
  std::string pub;
};

// Generates an Ed25519 key with OpenSSL and copies out its raw 32-byte private seed and public
// key.
PolicyKey newPolicyKey() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                 EVP_PKEY_free);
  PolicyKey pair{std::string(32, '\0'), std::string(32, '\0')};
  std::size_t size = 32;
  EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.seed.data()), &size);
  size = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.pub.data()), &size);
  return pair;
}

policy::Node packNode(const std::string& id, int port, double weight) {
  // Region "SG" differs from the fixture's "JP", so a test can see a pack-added node's region.
  return {.id = id, .entry = "127.0.0.1:" + std::to_string(port), .protocols = std::vector<std::string>{"reality"},
          .weight = weight, .region = "SG"};
}

// The pack as the control plane sends it: the canonical body with its signature by `seed`.
std::string wire(policy::Pack pack, const std::string& seed) {
  // The canonical body is parsed into ordered_json, so its member order survives; the signature
  // member is added after it.
  pack.signature = *policy::Sign(pack, seed);
  auto body = nlohmann::ordered_json::parse(*policy::canonicalBody(pack));
  body["signature"] = pack.signature;
  return base::EncodeJSON(body);
}

}  // namespace

class PolicyTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The public key is set before any makeClient call, so every client in these tests verifies
    // against it.
    std::copy(key.pub.begin(), key.pub.end(), values.policy_key.begin());
  }
  // A valid pack for a client whose clock reads `now`.
  policy::Pack pack(std::vector<policy::Node> nodes) const {
    policy::Pack p;
    p.version = 2;
    p.issued_at.unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    p.expires_at.unix_seconds = p.issued_at.unix_seconds + 3600;
    p.nodes = std::move(nodes);
    return p;
  }
  // Seeded fleet a, b; credentials also for c.
  void seed() {
    makeClient();
    ASSERT_FALSE(client->SetCredentials(realityCreds({"a", "b", "c"})));
    ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("a", 7001), node("b", 7002)})));
  }
  // Joins the fleet ids with commas, in fleet order.
  std::string ids() const {
    std::string out;
    for (const auto& n : client->fleetSnapshot()) out += (out.empty() ? "" : ",") + n.id;
    return out;
  }

  PolicyKey key = newPolicyKey();
};

TEST_F(PolicyTest, AValidPackSetsWeightsNewNodesPreferenceAndBypass) {
  seed();
  EXPECT_EQ(client->Bypass(), "null");
  auto p = pack({packNode("b", 7002, 1), packNode("d", 7004, 0.2), packNode("c", 7003, 0.3),
                 packNode("a", 7011, 0.9)});
  p.rules.prefer = "reality";
  p.rules.bypass = {"10.1.2.3/8", "203.0.113.0/24", "10.0.0.0/8"};
  ASSERT_FALSE(client->ApplyPolicyPack(wire(p, key.seed)));

  // d has no credentials on a seeded fleet and is left out; c is added after the seeds.
  EXPECT_EQ(ids(), "a,b,c");
  const auto fleet = client->fleetSnapshot();
  // The pack moves "a" to entry 7011 and sets its weight to 0.9, because the fleet is still the
  // seeded one.
  EXPECT_EQ(fleet[0].entry, "127.0.0.1:7011");
  EXPECT_EQ(fleet[0].weight, 0.9);
  EXPECT_EQ(fleet[1].weight, 1);
  EXPECT_EQ(fleet[2].region, "SG");
  EXPECT_EQ(engineOf(*client)->Nodes().size(), 3u);
  EXPECT_EQ(prefer(*client), "reality");
  // The three networks give two entries: each network appears once, sorted.
  EXPECT_EQ(client->Bypass(), R"(["10.0.0.0/8","203.0.113.0/24"])");

  // A bad bypass list keeps the last one; the rest of the pack still applies.
  p.rules.bypass = {"0.0.0.0/0"};
  // nodes[0] is "b", which sits at fleet index 1, hence the check on fleetSnapshot()[1].
  p.nodes->at(0).weight = 0.7;
  ASSERT_FALSE(client->ApplyPolicyPack(wire(p, key.seed)));
  EXPECT_EQ(client->fleetSnapshot()[1].weight, 0.7);
  EXPECT_EQ(client->Bypass(), R"(["10.0.0.0/8","203.0.113.0/24"])");
}

// Once a remote fleet is applied, the pack changes only weights: "a" keeps entry 7001 and "c" is
// not added.
TEST_F(PolicyTest, ARemoteFleetOnlyTakesWeights) {
  seed();
  client->applyFleet(*DecodeCredentials(realityCreds({"a", "b", "c"})), {node("a", 7001), node("b", 7002)});
  ASSERT_FALSE(client->ApplyPolicyPack(wire(pack({packNode("a", 7099, 0.25), packNode("c", 7003, 1)}), key.seed)));
  EXPECT_EQ(ids(), "a,b");
  EXPECT_EQ(client->fleetSnapshot()[0].weight, 0.25);
  EXPECT_EQ(client->fleetSnapshot()[0].entry, "127.0.0.1:7001");
}

TEST_F(PolicyTest, APackThatFailsItsChecksChangesNothing) {
  seed();
  const auto good = [&] {
    auto p = pack({packNode("a", 7001, 0.9), packNode("c", 7003, 0.3)});
    p.rules.bypass = {"203.0.113.0/24"};
    p.rules.prefer = "reality";
    return p;
  };
  const auto tampered = [&] {
    auto text = wire(good(), key.seed);
    // The canonical body writes a node's weight under "w"; editing 0.9 to 0.8 breaks the
    // signature.
    const auto at = text.find("\"w\":0.9");
    text.replace(at, 7, "\"w\":0.8");
    return text;
  };
  const auto expiresAt = [&](std::int64_t seconds) {
    auto p = good();
    p.expires_at.unix_seconds = seconds;
    return wire(p, key.seed);
  };
  const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Pack weights are not clamped: one the engine cannot take refuses the whole pack.
  const auto weighs = [&](double weight) {
    auto p = good();
    p.nodes->at(0).weight = weight;
    return wire(p, key.seed);
  };
  const auto oversized = [&] {
    auto p = good();
    // A 2100-character cohort makes the pack exceed its size limit.
    p.ab.cohort = std::string(2100, 'x');
    return wire(p, key.seed);
  };
  const auto unsigned_ = [&] {
    // Same body as a signed pack, but with no signature member.
    auto body = nlohmann::ordered_json::parse(*policy::canonicalBody(good()));
    return base::EncodeJSON(body);
  };
  const struct {
    const char* name;
    std::string text;
    std::string error;  // the start of the error
  } cases[] = {
      {"tampered", tampered(), "policy: signature invalid"},
      {"unsigned", unsigned_(), "policy: signature invalid"},
      {"another key", wire(good(), newPolicyKey().seed), "policy: signature invalid"},
      {"expired", expiresAt(nowSeconds - 1), "client: policy pack is expired"},
      {"no expiry", expiresAt(policy::Time::kZeroUnixSeconds), "client: policy pack is expired"},
      {"oversized", oversized(), "policy: pack is "},
      {"weight above 1", weighs(1.5), "engine: node \"a\" weight 1.5 out of range"},
      {"negative weight", weighs(-0.25), "engine: node \"a\" weight -0.25 out of range"},
      {"no nodes", wire(pack({}), key.seed), "client: policy pack has no nodes"},
      {"not json", "{", "policy: pack is not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto err = client->ApplyPolicyPack(c.text);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Text().starts_with(c.error)) << c.name << ": " << err.Text();
    // Each rejection must leave the seeded ids, the 0.5 weights, a null bypass and the default
    // "hy2" preference.
    EXPECT_EQ(ids(), "a,b") << c.name;
    EXPECT_EQ(client->fleetSnapshot()[0].weight, 0.5) << c.name;
    EXPECT_EQ(client->Bypass(), "null") << c.name;
    EXPECT_EQ(prefer(*client), "hy2") << c.name;
  }
  // An expiry equal to the current second is still accepted.
  EXPECT_EQ(client->ApplyPolicyPack(expiresAt(nowSeconds)).Text(), "") << "valid up to its expiry time";
}

// Checks that the client sends the tag of the last pack it applied. A rejected pack does not
// replace the held tag, and a 500 sets none. When a new pack is applied, its tag is sent on the
// following pull.
TEST_F(PolicyTest, PullKeepsTheEntityTagOfTheLastAppliedPack) {
  seed();
  client->SetReportToken("tok");
  auto transport = std::make_shared<FakeTransport>();
  const httpc::Client http(transport, 5s);
  const auto answer = [&](int status, std::string body, std::string tag) {
    transport->response = httpc::Response{.status = status, .headers = {{"ETag", std::move(tag)}}, .body = std::move(body)};
    pullPolicy(*client, http);
    const auto& request = transport->requests.back();
    EXPECT_EQ(request.url, "https://api.example/v1/policy");
    std::string sent;
    for (const auto& [name, value] : request.headers) {
      if (name == "If-None-Match") sent = value;
      if (name == "Authorization") {
        EXPECT_EQ(value, "Bearer tok");
      }
    }
    return sent;
  };
  auto p = pack({packNode("a", 7001, 0.9)});
  p.rules.bypass = {"203.0.113.0/24"};
  EXPECT_EQ(answer(500, wire(p, key.seed), "\"t0\""), "");
  EXPECT_EQ(client->Bypass(), "null");
  EXPECT_EQ(answer(200, wire(p, key.seed), "\"t1\""), "");
  EXPECT_EQ(client->Bypass(), R"(["203.0.113.0/24"])");

  // 304 to the held tag changes nothing; a rejected pack keeps the tag.
  p.rules.bypass = {"198.51.100.0/24"};
  EXPECT_EQ(answer(304, "", "\"t1\""), "\"t1\"");
  // The pack is signed by another key, so it is rejected and "t2" is not kept.
  EXPECT_EQ(answer(200, wire(p, newPolicyKey().seed), "\"t2\""), "\"t1\"");
  EXPECT_EQ(client->Bypass(), R"(["203.0.113.0/24"])");
  // The request still carries "t1"; once this pack applies, "t3" becomes the held tag.
  EXPECT_EQ(answer(200, wire(p, key.seed), "\"t3\""), "\"t1\"");
  EXPECT_EQ(client->Bypass(), R"(["198.51.100.0/24"])");
  EXPECT_EQ(answer(304, "", "\"t3\""), "\"t3\"");
}

// The first pack moves the preference from the default hy2 to reality, and the live line switches.
// Applying the same pack again leaves the preference unchanged, so no second switch happens.
TEST_F(PolicyTest, AMovedPreferenceSwitchesALiveLineOnce) {
  seed();
  auto [status, err] = client->ConnectLine("");
  ASSERT_FALSE(err) << err.Text();
  const std::string first = nodeOf(status);
  auto p = pack({packNode("a", 7001, 0.5), packNode("b", 7002, 0.5)});
  p.rules.prefer = "reality";
  ASSERT_FALSE(client->ApplyPolicyPack(wire(p, key.seed)));
  const std::string second = nodeOf(client->Status());
  EXPECT_NE(second, first);
  ASSERT_FALSE(client->ApplyPolicyPack(wire(p, key.seed)));
  EXPECT_EQ(nodeOf(client->Status()), second);
}

// ---- Node probes ----

namespace {

// A loopback port on which nothing listens.
int closedPort() {
  asio::io_context io;
  // Binds port 0 and returns the bound port; the acceptor closes on return, so nothing listens
  // there afterwards.
  testing::tcp::acceptor acceptor(io, testing::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace

// A refused TCP connect is recorded as "tcp_refused", with the port in the detail, and the dial
// function is never called.
TEST_F(ClientTest, ARealityNodeWhoseEntryRefusesIsNotDialled) {
  makeClient();
  const int refused = closedPort();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"r"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("r", refused)})));
  std::atomic<int> dials{0};
  replaceNodeDial(*client, [&](auto&&...) -> base::Result<race::Timings> {
    ++dials;
    return race::Timings{};
  });
  probeNodes(*client);
  const auto q = probeQueue(*client);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Kind, "node");
  EXPECT_EQ(q[0].Target, "r");
  EXPECT_EQ(q[0].Proto, "reality");
  EXPECT_EQ(q[0].Source, "sweep");
  EXPECT_EQ(q[0].Path, "direct");
  EXPECT_FALSE(q[0].OK);
  EXPECT_EQ(q[0].Class, "tcp_refused");
  EXPECT_GE(q[0].TCPMs, 1);
  EXPECT_GE(q[0].TotalMs, 1);
  EXPECT_NE(q[0].Detail.find(std::to_string(refused)), std::string::npos) << q[0].Detail;
  EXPECT_EQ(dials, 0);
}

TEST_F(ClientTest, NodeProbesDialThroughTheirOwnDialer) {
  LoopbackServer entryUp(0, testing::serveEcho);
  LoopbackServer entryDown(0, testing::serveEcho);
  makeClient();
  ASSERT_FALSE(client->SetCredentials(realityCreds({"up", "down"})));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs({node("up", entryUp.Port()), node("down", entryDown.Port())})));
  core->SetDown(entryDown.Port(), true);
  probeNodes(*client);
  auto q = probeQueue(*client);
  ASSERT_EQ(q.size(), 2u);
  // Sorting by descending Target puts "up" before "down".
  std::sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.Target > b.Target; });
  EXPECT_EQ(q[0].Target, "up");
  EXPECT_TRUE(q[0].OK) << q[0].Detail;
  EXPECT_EQ(q[0].Class, "ok");
  EXPECT_GE(q[0].TTFBMs, 1);
  EXPECT_GE(q[0].TotalMs, q[0].TTFBMs);
  EXPECT_EQ(q[1].Class, "setup");
  // The down entry fails while the fake core instance starts, so the probe is classed "setup".
  EXPECT_NE(q[1].Detail.find("nodedial: down start"), std::string::npos) << q[1].Detail;
  // Each probe's core instance is closed afterwards, so none is left running.
  EXPECT_EQ(core->Running(), 0) << "a probe's instance is closed";
}

// Checks that forty-five nodes are seeded but only the first forty are probed, with at most two in
// flight at once.
TEST_F(ClientTest, NodeProbesRunTwoAtATimeOverTheFirstForty) {
  LoopbackServer entry(0, testing::serveEcho);
  makeClient();
  std::vector<engine::NodeSpec> nodes;
  CredentialMap map;
  for (int i = 0; i < 45; ++i) {
    const std::string id = "n" + std::to_string(100 + i);
    nodes.push_back(node(id, entry.Port()));
    map[id] = Credentials{.Password = testing::realityUUID(id), .PublicKey = testing::kRealityPublicKey, .ShortID = "ab"};
  }
  ASSERT_FALSE(client->SetCredentials(EncodeCredentials(map)));
  ASSERT_FALSE(client->SeedNodes(engine::EncodeNodeSpecs(nodes)));

  std::mutex mu;
  std::condition_variable changed;
  int inFlight = 0, most = 0, started = 0;
  replaceNodeDial(*client, [&](const base::Context&, const engine::NodeSpec&, const Credentials&,
                               const std::string&) -> base::Result<race::Timings> {
    std::unique_lock lock(mu);
    ++inFlight;
    ++started;
    most = std::max(most, inFlight);
    changed.notify_all();
    // Each dial waits for a second one, so that a third, if allowed, would overlap.
    changed.wait_for(lock, 10s, [&] { return inFlight >= 2 || started == 40; });
    --inFlight;
    // These timings come back as TTFBMs 40 and TotalMs 120 in every result.
    return race::Timings{.firstByte = 40ms, .total = 120ms};
  });
  probeNodes(*client);
  const auto q = probeQueue(*client);
  ASSERT_EQ(q.size(), 40u);
  std::set<std::string> targets;
  for (const auto& r : q) {
    targets.insert(r.Target);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.TTFBMs, 40);
    EXPECT_EQ(r.TotalMs, 120);
    EXPECT_GE(r.TCPMs, 1);
  }
  EXPECT_EQ(targets.size(), 40u);
  // n140 is the forty-first node, the first one past the limit.
  EXPECT_FALSE(targets.contains("n140")) << "only the first 40 nodes";
  EXPECT_EQ(most, 2);
}

}  // namespace brae::client
