#pragma once
// The engine owns the one live tunnel. It races ranked candidates in batches, installs the
// winner as the live connection, switches on request, and drops the line when it is marked
// failed or on disconnect. It dials nothing itself: the DialFunc does.
//
// Every operation may be called from any thread. The engine's mutex is never held while
// dialling, closing or calling out.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bandit/bandit.h"
#include "base/error.h"
#include "engine/node_spec.h"
#include "engine/registry.h"
#include "engine/status.h"
#include "race/race.h"

namespace brae::engine {

// Replacement points for tests; the defaults are what the product runs with.
struct Options {
  base::Duration raceStagger{};     // spacing of race batches; 0 or less means 3 s
  base::Duration refillInterval{};  // minimum spacing of pre-warming; 0 or less means 20 s
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::shared_ptr<bandit::Selector> selector;  // empty: a new selector seeded with 1
};

class Engine : public std::enable_shared_from_this<Engine> {
  struct PrivateKey {};  // only New constructs

 public:
  using Clock = std::chrono::steady_clock;

  // Mode "auto", state "idle". An empty `dial` makes every connect fail.
  static std::shared_ptr<Engine> New(race::DialFunc dial, Options options = {});
  Engine(PrivateKey, race::DialFunc dial, Options options);
  // Hard-closes the live connection, if any.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Receives the previous live connection when a connect replaces it (instead of closing it).
  void SetOnReplaced(std::function<void(race::ConnPtr)> callback);
  void SetWarmer(std::shared_ptr<Warmer> warmer);
  void SetStatsSource(std::shared_ptr<StatsSource> stats);
  // "auto" or "manual"; takes effect at the next connect.
  base::Error SetMode(std::string_view mode);

  engine::Status Status() const;
  std::string ExportStatus() const;

  std::pair<engine::Status, base::Error> Connect(const std::vector<Cand>& cands);
  std::pair<engine::Status, base::Error> Switch(const std::string& prefer);
  // The machine's network path changed: every registered candidate, the live node included,
  // races again over the new path while the state is "switching". The old line stays live
  // until a new one wins, and is kept when none does.
  std::pair<engine::Status, base::Error> Renew(const std::string& prefer);
  engine::Status MarkFailed(const std::string& reason);
  engine::Status Disconnect();

  // The node registry.
  base::Error SetNodes(const std::vector<NodeSpec>& nodes);
  std::vector<NodeSpec> Nodes() const;
  std::vector<Cand> RegisteredCandidates(const std::string& prefer) const;
  std::vector<Cand> Rank(const std::vector<Cand>& cands) const;
  // Ranks the registered candidates and connects; the status is returned as JSON text.
  std::pair<std::string, base::Error> ExportConnectRegistered(const std::string& prefer);

 private:
  class FailedSet;
  using RaceOutcome = std::pair<std::shared_ptr<race::Result>, base::Error>;

  engine::Status snapshotLocked() const;
  std::pair<engine::Status, base::Error> fail(const std::string& reason);
  // Connect with the state and reason shown while the race runs.
  std::pair<engine::Status, base::Error> connect(const std::vector<Cand>& cands, State racing, std::string_view why);
  bool racing() const;
  RaceOutcome raceInBatches(const std::vector<race::Candidate>& cands, const race::DialFunc& dial,
                            const race::Options& options);
  void preWarm(const std::vector<race::Candidate>& cands, const std::string& winner,
               const std::set<std::string>& failed);
  std::shared_ptr<NodeRegistry> registry() const;

  mutable std::mutex mu_;
  Mode mode_ = Mode::kAuto;        // guarded by mu_
  State state_ = State::kIdle;     // guarded by mu_
  std::string current_;            // guarded by mu_
  std::string protocol_;           // guarded by mu_
  std::string reason_;             // guarded by mu_
  std::vector<std::string> warm_;  // guarded by mu_
  const race::DialFunc dial_;
  const std::shared_ptr<bandit::Selector> selector_;
  const std::function<Clock::time_point()> now_;
  std::shared_ptr<Warmer> warmer_;                  // guarded by mu_
  std::shared_ptr<NodeRegistry> registry_;          // guarded by mu_
  std::shared_ptr<StatsSource> stats_;              // guarded by mu_
  std::optional<Clock::time_point> refillGate_;     // guarded by mu_; empty until the first
  const base::Duration refillInterval_;
  Phases lastTimings_;                              // guarded by mu_
  race::ConnPtr live_;                              // guarded by mu_
  int socksPort_ = 0;                               // guarded by mu_
  std::function<void(race::ConnPtr)> onReplaced_;   // guarded by mu_
  std::string prefer_;                              // guarded by mu_
  const base::Duration raceStagger_;
};

}  // namespace brae::engine
