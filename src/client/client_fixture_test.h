/*
 * Provides a test fixture that builds a Client over a FakeCore, with a frozen clock and a list of
 * recorded timers in place of real delays. SetUp prepares a temporary work directory, a loopback
 * server that the probe URL points at, and a fixed fleet key. A test then calls makeClient, which
 * runs the optional `adjust` hook just before Client::New. The static helpers reach the client's
 * internal state, each under the lock that guards it. TearDown drops the client before it deletes
 * the directory.
 */
#pragma once
// The fixture of the client's tests: a client over the fake proxy core, with an injected clock
// and timers, and the internal operations the tests reach.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "client/fake_core_test.h"
#include "engine/engine.h"

namespace brae::client {

using testing::FakeCore;
using testing::LoopbackServer;

// Reaches the client's internal operations for the tests below.
class ClientTest : public ::testing::Test {
 protected:
  // Hands the connection over by move, so the client holds the only reference the fixture gave it.
  static void retire(Client& c, race::ConnPtr conn) { c.retire(std::move(conn)); }
  // Reads the size under the draining set's own mutex, so the count is taken as one whole
  // snapshot.
  static std::size_t draining(Client& c) {
    std::lock_guard lock(c.draining_->mu);
    return c.draining_->conns.size();
  }
  static base::Result<nodedial::Spec> specWith(const Client& c, const engine::NodeSpec& node,
                                               const Credentials& cred) {
    return c.specWith(node, cred);
  }
  // lastResortLines returns a pair; only its node list is kept here.
  static std::vector<engine::NodeSpec> lastResort(const Client& c) { return c.lastResortLines().first; }
  // Returns a copy made under mu_, so the test can inspect it after the lock is released.
  static std::vector<fallbackLine> fallback(const Client& c) {
    std::lock_guard lock(c.mu_);
    return c.fallback_;
  }
  static void endWatches(Client& c) { c.endWatches(); }
  static std::vector<fallbackLine> rescue(const Client& c) {
    std::lock_guard lock(c.mu_);
    return c.rescue_;
  }
  static void setRescue(Client& c, std::vector<fallbackLine> lines) {
    std::lock_guard lock(c.mu_);
    c.rescue_ = std::move(lines);
  }
  static std::shared_ptr<engine::Engine> engineOf(Client& c) { return c.eng_; }
  static bool merge(Client& c, const CredentialMap& creds) { return c.mergeCredentials(creds); }
  static CredentialMap creds(const Client& c) {
    std::lock_guard lock(c.mu_);
    return c.creds_;
  }
  static std::string prefer(const Client& c) { return c.currentPrefer(); }
  static void pullPolicy(Client& c, const httpc::Client& http) {
    // The fixed base URL is the one the policy tests expect to see in the request URL.
    c.pullPolicy(base::Context::Background(), http, "https://api.example");
  }
  // "sweep" is the source tag the probe results carry, as the probe tests check.
  static void probeNodes(Client& c) { c.probeNodes(base::Context::Background(), "sweep"); }
  // Copies the queue out under the probe state's mutex.
  static std::vector<probe::Result> probeQueue(Client& c) {
    std::lock_guard lock(c.probes_->mu);
    return {c.probes_->queue.begin(), c.probes_->queue.end()};
  }
  // Swaps the function the probes use to dial a node, so a test can count dials or hold them open.
  static void replaceNodeDial(Client& c, decltype(Client::ProbeState::dialNode) dial) { c.probes_->dialNode = std::move(dial); }

  void SetUp() override {
    // A random suffix keeps separate test runs from sharing a directory.
    work = std::filesystem::path(::testing::TempDir()) /
           ("client-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(work);
    // Port 0 takes a free port; the probe URL below is built from the port actually bound.
    http204 = std::make_unique<LoopbackServer>(0, testing::serveNoContent);
    values.probe_url = "http://127.0.0.1:" + std::to_string(http204->Port()) + "/generate_204";
    values.server_name = "www.example.com";
    // The key bytes run 0, 1, 2, and so on, so a second client in the same test derives the same
    // key and can open the first client's sealed cache.
    for (std::size_t i = 0; i < values.fleet_key.size(); ++i) values.fleet_key[i] = static_cast<std::uint8_t>(i);
    core = std::make_shared<FakeCore>();
  }
  void TearDown() override {
    client.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }

  std::shared_ptr<Client> makeClient() {
    Options options;
    // The clock returns the fixture's `now`, so a test moves time simply by assigning to it.
    options.now = [this] { return now; };
    // Timers are only recorded, never run by themselves; a test takes them out and calls them.
    options.after = [this](base::Duration delay, std::function<void()> fn) {
      std::lock_guard lock(timersMu);
      timers.emplace_back(delay, std::move(fn));
    };
    options.dialer.workDir = (work / "core").string();
    if (adjust) adjust(options);
    client = Client::New(values, core, options);
    return client;
  }

  // Reality nodes need no certificate; entry ports tell the fake core's nodes apart.
  static std::string realityCreds(std::initializer_list<std::string> ids) {
    CredentialMap map;
    // Every id gets the same public key and short id; only the password differs, derived from the
    // id.
    for (const auto& id : ids) map[id] = Credentials{.Password = testing::realityUUID(id), .PublicKey = testing::kRealityPublicKey, .ShortID = "ab"};
    return EncodeCredentials(map);
  }
  // Default weight 0.5 and region JP; the tests compare weights and Lines() output against these
  // values.
  static engine::NodeSpec node(const std::string& id, int port, double weight = 0.5) {
    return engine::NodeSpec{.id = id, .entry = "127.0.0.1:" + std::to_string(port), .region = "JP",
                            .protocols = {"reality"}, .weight = weight};
  }

  std::filesystem::path work;
  // Changes the options of the next makeClient.
  std::function<void(Options&)> adjust;
  provisioning::Values values;
  std::unique_ptr<LoopbackServer> http204;
  std::shared_ptr<FakeCore> core;
  std::shared_ptr<Client> client;
  // The seconds value 1'800'000'000 is also the Dropped stamp expected on a fallback line made at
  // this time.
  SystemClock::time_point now = SystemClock::time_point(std::chrono::seconds(1'800'000'000));
  // Guards `timers`, since the client may schedule timers from its own threads.
  std::mutex timersMu;
  std::vector<std::pair<base::Duration, std::function<void()>>> timers;
};

// Parses the status JSON and reads its "state" member; the result of the decode is dereferenced
// without a check.
inline std::string stateOf(const std::string& status) { return base::StringMember(*base::DecodeJSON(status), "state"); }
inline std::string nodeOf(const std::string& status) { return base::StringMember(*base::DecodeJSON(status), "node"); }

}  // namespace brae::client
