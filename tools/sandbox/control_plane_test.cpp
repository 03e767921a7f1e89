/*
 * Runs the sandbox control plane behind a real HTTP server on loopback and checks each endpoint
 * through the answers a client would see. The fixture builds a plane with one hy2 node and one
 * reality node, a fixed clock and a fresh Ed25519 key, and mounts it before each test; the small
 * post/get helpers decode every reply into a status and a JSON body. The fixture's tests cover
 * auth, devices, billing, credentials, telemetry, quotas, added nodes and policy packs; they share
 * the plane's in-memory state only within one test. Separate tests drive EntryGate and
 * DatagramGate against tiny local servers, and a final test moves a real client between two
 * origins served by the same plane.
 */
#include "control_plane.h"
#include "nodes.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <openssl/evp.h>

#include <filesystem>
#include <iterator>
#include <thread>

#include "base/json.h"
#include "client/client.h"
#include "httpc/httpc.h"
#include "policy/policy.h"
#include "probe/probe.h"
#include "telemetry/telemetry.h"

namespace brae::sandbox {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// Each test gets a new plane, key and server, so accounts, orders and quotas never leak from one
// test into another.
class ControlPlaneTest : public ::testing::Test {
 protected:
  // The two nodes differ in protocol so that credential filtering can be told apart; their entries
  // point at loopback ports nothing needs to answer on.
  void SetUp() override {
    SandboxNode hy2{.spec = {.id = "sb-hy2", .entry = "127.0.0.1:1", .region = "jp", .protocols = {"hy2"}},
                    .credentials = {.Password = "pw", .ObfsPassword = "obfs", .TLSCert = "CERT"}};
    SandboxNode reality{.spec = {.id = "sb-reality", .entry = "127.0.0.1:2", .region = "us", .protocols = {"reality"}},
                        .credentials = {.Password = "uuid", .PublicKey = "pub", .ShortID = "ab"}};
    // A fresh Ed25519 key per run: its 32-byte raw private key becomes the plane's signing seed,
    // and the public half is kept so the tests can verify the packs with policy::Unmarshal.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                   EVP_PKEY_free);
    std::string seed(32, '\0');
    std::size_t size = 32;
    // `size` goes in as the buffer's length and comes back as the bytes written; both halves of an
    // Ed25519 key are 32 bytes, so the same variable serves the public key call too.
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &size), 1);
    policy_public_.assign(32, '\0');
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(policy_public_.data()), &size),
              1);
    // The clock reads the fixture's `now_`, so time-based answers are fixed; for example
    // "/v1/ping" reports t = 1'700'000'000.
    plane_ = std::make_unique<ControlPlane>(std::vector{hy2, reality}, "http://sandbox.invalid",
                                            [this] { return now_; }, seed);
    plane_->Mount(server_);
    // Binding to port 0 lets the OS pick a free port before serving starts; the spin on is_running
    // keeps the first request from racing the listener.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() must come first, because listen_after_bind blocks the serving thread until the server
  // is stopped.
  void TearDown() override {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  // A status of 0 with a null body means no HTTP answer arrived at all.
  struct Reply {
    int status = 0;
    nlohmann::json body;
  };
  // Each call opens its own client, so no connection state carries over between requests; an empty
  // token sends no Authorization header.
  Reply post(const std::string& path, const nlohmann::json& body, const std::string& token = "") {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const auto res = client.Post(path.c_str(), headers, body.dump(), "application/json");
    return decode(res);
  }
  Reply get(const std::string& path, const std::string& token = "", httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return decode(client.Get(path.c_str(), headers));
  }
  // A body that is not JSON decodes to null rather than failing, so a test can still check the
  // status of a non-JSON answer.
  static Reply decode(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, base::DecodeJSON(res->body).value_or(nlohmann::json())};
  }
  // Signs in a guest on `machine` and returns its access token; the EXPECT reports a failed
  // sign-in, but the test keeps running with an empty token.
  std::string guestToken(const std::string& machine = "m-1") {
    const Reply reply = post("/v1/auth/guest", {{"machine_id", machine}, {"platform", "windows"}});
    EXPECT_EQ(reply.status, 200);
    return reply.body.value("access_token", "");
  }

  // 1'700'000'000 seconds after the epoch; the policy test expects the pack to expire after this
  // instant.
  system_clock::time_point now_ = system_clock::from_time_t(1'700'000'000);
  std::string policy_public_;
  std::unique_ptr<ControlPlane> plane_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// The same machine gets new tokens on each call, and the newer token still works; a request
// without machine_id is refused with 400.
TEST_F(ControlPlaneTest, GuestSessionIsBoundToTheMachine) {
  const Reply first = post("/v1/auth/guest", {{"machine_id", "m-1"}});
  const Reply again = post("/v1/auth/guest", {{"machine_id", "m-1"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body["access_token"], again.body["access_token"]);
  const Reply me = get("/v1/me", again.body["access_token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["guest"], true);
  EXPECT_EQ(me.body["subscription"], "trial");
  EXPECT_EQ(post("/v1/auth/guest", {{"platform", "windows"}}).status, 400);
}

// The first refresh consumes the token, so replaying the same body is expected to get 401 "invalid
// token".
TEST_F(ControlPlaneTest, RefreshTokensAreSingleUse) {
  const Reply guest = post("/v1/auth/guest", {{"machine_id", "m-1"}});
  const nlohmann::json refresh{{"refresh_token", guest.body["refresh_token"]}};
  const Reply renewed = post("/v1/auth/refresh", refresh);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(get("/v1/me", renewed.body["access_token"]).status, 200);
  const Reply replay = post("/v1/auth/refresh", refresh);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body["message"], "invalid token");
}

TEST_F(ControlPlaneTest, RegisterLoginAndDevices) {
  const nlohmann::json creds{{"email", " A@Example.com "}, {"password", "password1"}};
  const Reply registered = post("/v1/auth/register", creds);
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body["name"], "a@example.com");
  EXPECT_EQ(post("/v1/auth/register", creds).status, 409);
  EXPECT_EQ(post("/v1/auth/login", {{"email", "a@example.com"}, {"password", "wrong-one"}}).status, 401);
  EXPECT_EQ(post("/v1/auth/login", {{"email", "a@example.com"}}).body["message"], "email and password are required");

  const std::string token = post("/v1/auth/login", creds).body["access_token"];
  ASSERT_EQ(post("/v1/devices", {{"app_version", "desktop"}, {"id", "dev-1"}, {"platform", "windows"}}, token).status,
            200);
  EXPECT_EQ(get("/v1/me", token).body["devices"].size(), 1u);
  EXPECT_EQ(post("/v1/devices/revoke", {{"id", "dev-1"}}, token).status, 200);
  const Reply gone = post("/v1/devices/revoke", {{"id", "dev-1"}}, token);
  // A second revoke of the same id finds no device and answers 404 with the sandbox's own
  // not-found message.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["message"], "没有这台设备");
  EXPECT_EQ(post("/v1/devices", {{"id", "dev-2"}}, "not-a-token").status, 401);
}

// Before the pay page is fetched, sync reports the order unpaid with 402; fetching the page marks
// it paid, and the next sync answers 200 and carries the new period end.
TEST_F(ControlPlaneTest, WalletPaymentExtendsThePeriod) {
  const std::string token = guestToken();
  const std::string before = get("/v1/me", token).body["period_end"];
  const Reply order = post("/v1/billing/checkout", {{"channel", "alipay"}, {"plan", "std-month"}}, token);
  ASSERT_EQ(order.status, 200);
  const std::string pay_url = order.body["pay_url"];
  ASSERT_TRUE(pay_url.starts_with("http://sandbox.invalid/pay/"));
  const nlohmann::json sync{{"order_id", order.body["order_id"]}};
  EXPECT_EQ(post("/v1/billing/sync", sync, token).status, 402);

  httplib::Client client("127.0.0.1", port_);
  // The link's host is the public base given to the plane, not the test server, so only the path
  // after that origin is requested here.
  ASSERT_EQ(client.Get(pay_url.substr(std::string("http://sandbox.invalid").size()).c_str())->status, 200);
  const Reply paid = post("/v1/billing/sync", sync, token);
  ASSERT_EQ(paid.status, 200);
  const nlohmann::json me = get("/v1/me", token).body;
  EXPECT_EQ(me["subscription"], "active");
  EXPECT_EQ(me["period_end"], paid.body["period_end"]);
  EXPECT_GT(me["period_end"].get<std::string>(), before);
}

// An empty channel gives a USDT order with a price and an address; "xyz" is refused as a txid
// while a 64-character one is accepted.
TEST_F(ControlPlaneTest, UsdtOrderNeedsAWellFormedHash) {
  const std::string token = guestToken();
  const Reply order = post("/v1/billing/checkout", {{"channel", ""}, {"plan", "pro-year"}}, token);
  ASSERT_EQ(order.status, 200);
  EXPECT_EQ(order.body["price_usdt"], "129.00");
  EXPECT_FALSE(order.body["address"].get<std::string>().empty());
  EXPECT_EQ(post("/v1/billing/confirm", {{"order_id", order.body["order_id"]}, {"txid", "xyz"}}, token).status, 400);
  EXPECT_EQ(post("/v1/billing/confirm", {{"order_id", order.body["order_id"]}, {"txid", std::string(64, 'a')}}, token)
                .status,
            200);
  // Another account cannot see the order.
  EXPECT_EQ(post("/v1/billing/sync", {{"order_id", order.body["order_id"]}}, guestToken("m-2")).status, 404);
}

// The X-Brae-Protocols header is a comma list that chooses which nodes are returned: "hy2" gives
// only sb-hy2, both names give both nodes in the order they were added, and an empty header gives
// none.
TEST_F(ControlPlaneTest, CredentialsFollowTheProtocolsTheClientSpeaks) {
  struct Case {
    std::string protocols;
    std::vector<std::string> nodes;
  };
  for (const Case& c : {Case{"hy2", {"sb-hy2"}}, Case{"hy2,reality", {"sb-hy2", "sb-reality"}}, Case{"", {}}}) {
    const Reply reply = get("/v1/nodes/credentials", "", {{"X-Brae-Protocols", c.protocols}});
    ASSERT_EQ(reply.status, 200) << c.protocols;
    std::vector<std::string> ids;
    for (const auto& node : reply.body["nodes"]) ids.push_back(node["id"]);
    EXPECT_EQ(ids, c.nodes) << c.protocols;
    EXPECT_EQ(reply.body["credentials"].size(), c.nodes.size());
  }
  const Reply both = get("/v1/nodes/credentials", "", {{"X-Brae-Protocols", "hy2,reality"}});
  // Credentials are keyed by node id and carry only the fields their protocol uses, so the hy2
  // entry has tls_cert but no public_key.
  EXPECT_EQ(both.body["credentials"]["sb-hy2"]["tls_cert"], "CERT");
  EXPECT_FALSE(both.body["credentials"]["sb-hy2"].contains("public_key"));
  EXPECT_EQ(both.body["credentials"]["sb-reality"]["short_id"], "ab");
}

// The reported 6000 is up 1000 plus down 5000 for the bearer's account; the same batch sent
// without a token is answered with used_bytes 0.
TEST_F(ControlPlaneTest, TelemetryCountsUsageOfTheSignedInAccount) {
  const std::string token = guestToken();
  const nlohmann::json batch{{"v", 1}, {"nodes", {{{"node", "sb-hy2"}, {"up", 1000}, {"down", 5000}}}}};
  const Reply ack = post("/v1/telemetry/batch", batch, token);
  ASSERT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body["used_bytes"], 6000);
  EXPECT_EQ(ack.body["next_interval_s"], 15);
  EXPECT_EQ(get("/v1/me", token).body["used_bytes"], 6000);
  EXPECT_EQ(post("/v1/telemetry/batch", batch).body["used_bytes"], 0);

  const Reply pong = get("/v1/ping");
  EXPECT_EQ(pong.body["brae"], 1);
  EXPECT_EQ(pong.body["t"], 1'700'000'000);
  // The report is answered with the number of entries in "results", here 3.
  EXPECT_EQ(post("/v1/probe/report", {{"results", {1, 2, 3}}}).body["accepted"], 3);
}

// Reads the typed ack with telemetry::DecodeTelemetryAck, so the test also checks that the answer
// has the shape the client decodes.
TEST_F(ControlPlaneTest, AQuotaSetByATestBlocksTheAccountsOverIt) {
  const std::string token = guestToken();
  const nlohmann::json batch{{"v", 1}, {"nodes", {{{"node", "sb-hy2"}, {"up", 1000}, {"down", 5000}}}}};
  const auto ack = [&] {
    httplib::Client client("127.0.0.1", port_);
    const auto res = client.Post("/v1/telemetry/batch", {{"Authorization", "Bearer " + token}}, batch.dump(),
                                 "application/json");
    EXPECT_TRUE(res && res->status == 200);
    auto decoded = telemetry::DecodeTelemetryAck(res ? res->body : "");
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? *decoded : telemetry::TelemetryAck{};
  };
  auto first = ack();
  EXPECT_EQ(first.UsedBytes, 6000);
  // With no quota set, the trial plan's quota is 2LL << 30 = 2'147'483'648 bytes.
  EXPECT_EQ(first.QuotaBytes, 2LL << 30);
  EXPECT_FALSE(first.OverQuota);
  EXPECT_FALSE(first.Blocked);
  EXPECT_EQ(first.Subscription, "trial");
  EXPECT_EQ(first.UsageSource, "sandbox");
  EXPECT_FALSE(first.PeriodEnd.empty());

  // The quota comes from the query string and is answered with 204; it applies to every account
  // from then on.
  EXPECT_EQ(post("/sandbox/quota?bytes=10000", nlohmann::json::object()).status, 204);
  const auto over = ack();
  // Two batches of 6000 bytes make 12000, which is over the 10000-byte quota, so the account is
  // both over quota and blocked.
  EXPECT_EQ(over.UsedBytes, 12000);
  EXPECT_EQ(over.QuotaBytes, 10000);
  EXPECT_TRUE(over.OverQuota);
  EXPECT_TRUE(over.Blocked);
  const nlohmann::json me = get("/v1/me", token).body;
  EXPECT_EQ(me["quota_bytes"], 10000);
  EXPECT_EQ(me["blocked"], true);

  // A negative quota gives the plans' quotas back; a quota that is no number changes nothing.
  EXPECT_EQ(post("/sandbox/quota?bytes=-1", nlohmann::json::object()).status, 204);
  // After the negative quota clears the override, 12000 bytes is far under the plan's quota again,
  // so the account is no longer blocked.
  EXPECT_EQ(get("/v1/me", token).body["blocked"], false);
  // A missing, empty or non-numeric bytes value gets 400, and the final check shows the plan quota
  // still in force afterwards.
  for (const char* bad : {"/sandbox/quota", "/sandbox/quota?bytes=", "/sandbox/quota?bytes=5k"}) {
    EXPECT_EQ(post(bad, nlohmann::json::object()).status, 400) << bad;
  }
  EXPECT_EQ(get("/v1/me", token).body["quota_bytes"], 2LL << 30);
}

TEST_F(ControlPlaneTest, NodesAddedLaterAreHandedOut) {
  // Posts two nodes but credentials only for sb-new; the expected count of 1 shows that
  // "no-secrets" is not added.
  const auto added = [&](const std::string& password) {
    return post("/sandbox/nodes",
                {{"credentials", {{"sb-new", {{"password", password}, {"public_key", "pk"}, {"short_id", "cd"}}}}},
                 {"nodes",
                  {{{"id", "sb-new"}, {"entry", "127.0.0.1:3"}, {"region", "SG"}, {"protocols", {"reality"}}, {"weight", 0.5}},
                   {{"id", "no-secrets"}, {"entry", "127.0.0.1:4"}, {"protocols", {"reality"}}}}}});
  };
  // Lists the ids the credentials endpoint hands out for both protocols, in the order the plane
  // holds them.
  const auto ids = [&] {
    const Reply reply = get("/v1/nodes/credentials", "", {{"X-Brae-Protocols", "hy2,reality"}});
    std::vector<std::string> found;
    for (const auto& node : reply.body["nodes"]) found.push_back(node["id"]);
    return found;
  };
  EXPECT_EQ(added("first").body["added"], 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"sb-hy2", "sb-reality", "sb-new"}));
  // The same id again: new values, no second entry.
  EXPECT_EQ(added("second").body["added"], 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"sb-hy2", "sb-reality", "sb-new"}));
  const auto reply = get("/v1/nodes/credentials", "", {{"X-Brae-Protocols", "hy2,reality"}});
  EXPECT_EQ(reply.body["credentials"]["sb-new"]["password"], "second");
  // The body here is a JSON string, not an object, and is refused with 400.
  EXPECT_EQ(post("/sandbox/nodes", "not a document").status, 400);
}

// The guest token stays valid after binding: "/v1/me" with it shows the bound email, and that
// email and password can then log in.
TEST_F(ControlPlaneTest, BindingAnEmailGivesTheGuestItsBonusOnce) {
  const std::string token = guestToken();
  // "short" is refused as too weak while "password1" is accepted; only these two values are
  // checked.
  EXPECT_EQ(post("/v1/auth/profile", {{"email", "b@example.com"}, {"password", "short"}}, token).status, 400);
  const Reply bound = post("/v1/auth/profile", {{"email", "b@example.com"}, {"password", "password1"}}, token);
  ASSERT_EQ(bound.status, 200);
  EXPECT_EQ(bound.body["bonus"], 1);
  const nlohmann::json me = get("/v1/me", token).body;
  EXPECT_EQ(me["guest"], false);
  EXPECT_EQ(me["email"], "b@example.com");
  EXPECT_EQ(post("/v1/auth/login", {{"email", "b@example.com"}, {"password", "password1"}}).status, 200);
}

TEST_F(ControlPlaneTest, PolicyPackIsSignedAndTagged) {
  httplib::Client client("127.0.0.1", port_);
  const auto first = client.Get("/v1/policy");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  // Unmarshal checks the signature with the fixture's public key, so a pack signed with any other
  // seed would fail here.
  const auto pack = policy::Unmarshal(first->body, policy_public_);
  ASSERT_TRUE(pack.ok()) << pack.error().Text();
  ASSERT_EQ(pack->nodes->size(), 2u);
  EXPECT_EQ(pack->nodes->front().id, "sb-hy2");
  EXPECT_GT(pack->expires_at.unix_seconds, 1'700'000'000);

  // Sending the pack's ETag back in If-None-Match gets 304 while nothing has changed.
  const std::string tag = first->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  const auto again = client.Get("/v1/policy", {{"If-None-Match", tag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

// The ETag from before the change must no longer match, so the conditional GET returns a full 200
// pack.
TEST_F(ControlPlaneTest, PolicyPackFollowsWhatATestSets) {
  httplib::Client client("127.0.0.1", port_);
  const auto before = client.Get("/v1/policy");
  ASSERT_TRUE(before);
  const nlohmann::json change{{"bypass", {"203.0.113.0/24"}}, {"weights", {{"sb-reality", 0.9}}}, {"prefer", "reality"}};
  const auto set = client.Post("/sandbox/policy", change.dump(), "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 204);
  // A weight that is not a number makes the whole change fail with 400.
  EXPECT_EQ(post("/sandbox/policy", {{"weights", {{"sb-hy2", "heavy"}}}}).status, 400);

  const auto after = client.Get("/v1/policy", {{"If-None-Match", before->get_header_value("ETag")}});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->status, 200) << "a changed pack has a new tag";
  const auto pack = policy::Unmarshal(after->body, policy_public_);
  ASSERT_TRUE(pack.ok()) << pack.error().Text();
  EXPECT_EQ(pack->rules.bypass, std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(pack->rules.prefer, "reality");
  // Nodes keep the order they were added in, so index 1 is sb-reality and carries the 0.9 weight
  // set above.
  EXPECT_EQ(pack->nodes->at(1).weight, 0.9);
}

// A loopback port on which nothing listens (just now).
int freePort() {
  // Binding port 0 asks the OS for a free port; the acceptor closes when the function returns,
  // leaving the port free until something else takes it.
  asio::io_context io;
  const asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A node behind a gate: "/x" answers "through".
struct GatedNode {
  // Plain HTTP server standing in for a node; its only route is "/x".
  httplib::Server server;
  int port = 0;
  std::thread serving;

  // Serving starts on its own thread, and the constructor waits until the server is running so the
  // gate's first relay finds a listener.
  GatedNode() {
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("through", "text/plain"); });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  // The server is stopped before the join because listen_after_bind blocks until then.
  ~GatedNode() {
    server.stop();
    serving.join();
  }
  GatedNode(const GatedNode&) = delete;
  GatedNode& operator=(const GatedNode&) = delete;
};

// A new gate refuses connections. In kUp it relays "/x"; in kStall a TCP dial succeeds but no HTTP
// answer arrives within the 500 ms read timeout; kRefuse refuses again. Set returns something
// false on success, as each ASSERT_FALSE requires.
TEST(EntryGate, RelaysRefusesAndStalls) {
  const GatedNode node;
  const int node_port = node.port;

  const int gate_port = freePort();
  EntryGate gate("127.0.0.1", gate_port, node_port);
  const std::string address = "127.0.0.1:" + std::to_string(gate_port);
  const auto fetch = [&] {
    httplib::Client client("127.0.0.1", gate_port);
    client.set_read_timeout(std::chrono::milliseconds(500));
    const auto res = client.Get("/x");
    return res ? res->body : std::string("no answer");
  };
  // DialTCP classifies only the TCP handshake ("ok", "tcp_refused"), which is how a stalled gate
  // can be told apart from a refusing one.
  const auto dial = [&] { return probe::DialTCP(base::Context::Background(), address, std::chrono::seconds(4), nullptr).cls; };

  EXPECT_EQ(dial(), "tcp_refused") << "a new gate refuses";
  ASSERT_FALSE(gate.Set(EntryGate::Mode::kUp));
  EXPECT_EQ(fetch(), "through");
  ASSERT_FALSE(gate.Set(EntryGate::Mode::kStall));
  EXPECT_EQ(dial(), "ok");
  EXPECT_EQ(fetch(), "no answer");
  ASSERT_FALSE(gate.Set(EntryGate::Mode::kRefuse));
  EXPECT_EQ(dial(), "tcp_refused");
  ASSERT_FALSE(gate.Set(EntryGate::Mode::kUp));
  EXPECT_EQ(fetch(), "through");
  // ParseMode maps a mode name to a Mode and gives none for an unknown name such as "down".
  EXPECT_TRUE(EntryGate::ParseMode("stall") == EntryGate::Mode::kStall);
  EXPECT_FALSE(EntryGate::ParseMode("down").has_value());
}

// Counts this process's open descriptors through /proc/self/fd; the iterator's own descriptor is
// counted in every reading, so it cancels out of the comparison.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

// A soak relays many thousands of connections through one gate; each must give back its sockets.
TEST(EntryGate, FinishedRelaysGiveBackTheirSockets) {
  const GatedNode node;
  const int node_port = node.port;

  const int gate_port = freePort();
  EntryGate gate("127.0.0.1", gate_port, node_port);
  ASSERT_FALSE(gate.Set(EntryGate::Mode::kUp));
  const std::size_t before = openDescriptors();
  // Each relay holds two sockets, one to the client and one to the node, so leaking both for 150
  // connections would leave about 300 extra descriptors; the allowance of 10 catches that.
  constexpr int kConnections = 150;
  for (int i = 0; i < kConnections; ++i) {
    httplib::Client client("127.0.0.1", gate_port);
    const auto res = client.Get("/x");
    ASSERT_TRUE(res) << "connection " << i;
  }
  // Relays close on their own threads; give them time, but far fewer than two per connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for up to 20 seconds, because relays close on their own threads after the
  // client is done.
  while (openDescriptors() > before + 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(openDescriptors(), before + 10);
}

// What a connected UDP socket gets for "ping": the answer, "refused" (port unreachable) or
// "no answer" within `wait`.
std::string pingThrough(asio::ip::udp::socket& socket, std::chrono::milliseconds wait) {
  asio::error_code err;
  socket.send(asio::buffer(std::string("ping")), 0, err);
  pollfd fd{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
  // A zero result means the wait ran out; a negative result is treated the same way.
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return "no answer";
  std::array<char, 64> buffer{};
  const std::size_t n = socket.receive(asio::buffer(buffer), 0, err);
  if (err == asio::error::connection_refused) return "refused";
  return err ? err.message() : std::string(buffer.data(), n);
}

// The node is a UDP echo that answers "pong:" plus the payload, so "ping" comes back as
// "pong:ping"; "quit" ends its thread.
TEST(DatagramGate, RelaysRefusesAndStalls) {
  asio::io_context io;
  asio::ip::udp::socket node(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread echo([&] {
    std::array<char, 64> buffer{};
    asio::ip::udp::endpoint from;
    for (;;) {
      asio::error_code err;
      const std::size_t n = node.receive_from(asio::buffer(buffer), from, 0, err);
      if (err || std::string_view(buffer.data(), n) == "quit") return;
      node.send_to(asio::buffer("pong:" + std::string(buffer.data(), n)), from, 0, err);
    }
  });
  // Binds a UDP socket to get a free port and releases it when the lambda returns, so the gate can
  // take that port.
  const int gate_port = [] {
    asio::io_context probe_io;
    const asio::ip::udp::socket taken(probe_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return static_cast<int>(taken.local_endpoint().port());
  }();
  DatagramGate gate("127.0.0.1", gate_port, node.local_endpoint().port());
  asio::ip::udp::socket client(io, asio::ip::udp::v4());
  client.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(gate_port)});

  // A new gate listens on nothing, so the first ping meets an ICMP refusal; the stall check waits
  // only 300 ms because no answer is expected.
  EXPECT_EQ(pingThrough(client, 5s), "refused") << "a new gate listens on nothing";
  ASSERT_FALSE(gate.Set(Gate::Mode::kUp));
  EXPECT_EQ(pingThrough(client, 5s), "pong:ping");
  ASSERT_FALSE(gate.Set(Gate::Mode::kStall));
  EXPECT_EQ(pingThrough(client, 300ms), "no answer");
  ASSERT_FALSE(gate.Set(Gate::Mode::kUp));
  EXPECT_EQ(pingThrough(client, 5s), "pong:ping");

  // receive_from blocks, so the echo thread only ends when "quit" reaches it; without it the join
  // would wait for ever.
  asio::ip::udp::socket quit(io, asio::ip::udp::v4());
  quit.send_to(asio::buffer(std::string("quit")), node.local_endpoint());
  echo.join();
}

// A report without "results" gets 400; an accepted one is answered with its result count and kept
// as received, and "/sandbox/probe/reports" returns the kept reports in order.
TEST_F(ControlPlaneTest, PingAndProbeReportsAreKeptForTests) {
  const Reply pong = get("/v1/ping");
  ASSERT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body["brae"], 1);
  EXPECT_EQ(post("/v1/probe/report", {{"v", 1}}).status, 400);
  const Reply ack = post("/v1/probe/report", {{"v", 1}, {"device", "d"}, {"results", {{{"kind", "api"}}, {{"kind", "node"}}}}});
  ASSERT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body["accepted"], 2);
  const Reply kept = get("/sandbox/probe/reports");
  ASSERT_EQ(kept.status, 200);
  ASSERT_EQ(kept.body.size(), 1u);
  EXPECT_EQ(kept.body[0]["results"][1]["kind"], "node");
}

// The client's origin choice against two origins of this control plane, over real sockets.
TEST_F(ControlPlaneTest, TheClientMovesToAnOriginThatAnswersAndBack) {
  // Mounts the same plane on another server so both origins share one state; port 0 picks a free
  // port, otherwise the given port is bound and -1 stands for a failed bind.
  const auto serve = [this](httplib::Server& server, int port) {
    plane_->Mount(server);
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    std::thread serving([&server] { server.listen_after_bind(); });
    while (bound > 0 && !server.is_running()) std::this_thread::yield();
    return std::make_pair(bound, std::move(serving));
  };
  auto primaryServer = std::make_unique<httplib::Server>();
  auto [primaryPort, primaryThread] = serve(*primaryServer, 0);
  const std::string primary = "http://127.0.0.1:" + std::to_string(primaryPort);
  const std::string second = "http://127.0.0.1:" + std::to_string(port_);

  // A client with empty provisioning and no dial core; the fixture's server is added as the extra
  // origin and the new primary as the preferred one.
  auto client = client::Client::New(provisioning::Values{}, std::shared_ptr<nodedial::Core>{});
  client->SetExtraAPIs(second);
  const auto ctx = base::Context::Background();
  // Runs a "fail" probe up to 500 times 20 ms apart, about ten seconds, until the chosen origin
  // for `primary` equals `want`.
  const auto choiceBecomes = [&](const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      client->probeAPIs(ctx, "fail", false);
      if (client->APIBase(primary) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(choiceBecomes(primary));

  // With the primary stopped, its port refuses connections and the choice is expected to move to
  // the fixture's origin.
  primaryServer->stop();
  primaryThread.join();
  EXPECT_TRUE(choiceBecomes(second));

  httplib::Server again;
  // Serving again on the primary's old port, so the same origin answers once more and the choice
  // should return to it.
  auto [againPort, againThread] = serve(again, primaryPort);
  ASSERT_EQ(againPort, primaryPort);
  EXPECT_TRUE(choiceBecomes(primary));
  again.stop();
  againThread.join();

  // What the probes found reaches the control plane.
  httpc::Client http(httpc::NewTransport(), std::chrono::seconds(5));
  // Sends the collected probe results to the fixture's origin under device "dev-1", where
  // "/sandbox/probe/reports" shows them as one report.
  client->uploadProbes(ctx, http, second, "dev-1", "");
  const Reply kept = get("/sandbox/probe/reports");
  ASSERT_EQ(kept.body.size(), 1u);
  const auto report = probe::DecodeReport(kept.body[0].dump());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->Device, "dev-1");
  // The first probe runs in the background (the origin was new); the order of the first results
  // depends on when it ran, so only what each origin went through is checked.
  std::vector<std::string> primaryClasses;
  std::vector<std::string> secondClasses;
  for (const auto& r : report->Results) {
    EXPECT_EQ(r.Kind, "api");
    EXPECT_TRUE(r.Source == "fail" || r.Source == "sweep") << r.Source;
    EXPECT_EQ(r.Path, "direct");
    (r.Target == primary ? primaryClasses : secondClasses).push_back(r.Class);
  }
  // The primary went refused while stopped and then ok after the restart, so its last two classes
  // are "tcp_refused" then "ok".
  ASSERT_GE(primaryClasses.size(), 2u);
  EXPECT_EQ(primaryClasses.back(), "ok");
  EXPECT_EQ(primaryClasses[primaryClasses.size() - 2], "tcp_refused");
  // The fixture's origin answered every probe it got, and exactly one probe result for it is
  // expected.
  EXPECT_EQ(secondClasses, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace brae::sandbox
