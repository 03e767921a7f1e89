/*
 * Runs the engine's connects and line changes. Each connect turns candidates into race candidates,
 * narrows them to the current node in manual mode, wraps the dialer so failed nodes are recorded,
 * and hands them to raceInBatches. A winner replaces live_ under mu_; the previous line is then
 * handed to the onReplaced callback, or closed, outside the lock. In auto mode a detached thread
 * waits for the race to settle and then pre-warms. fail keeps any existing live line, while
 * MarkFailed and Disconnect take live_ under the lock and hard-close it afterwards.
 */
#include "engine/engine.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/format.h"

namespace brae::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeptLine = "切换未成功，继续使用当前线路";
constexpr std::string_view kSwitching = "线路劣化，正在切换";
constexpr std::string_view kSwitchedTo = "已切换到 ";
constexpr std::string_view kPathChanged = "网络已变化，正在切换";
constexpr std::string_view kRenewedOn = "网络已变化，已切换到 ";
// Each loser's error text is cut to this many bytes before LostReason joins the texts, so one
// verbose error cannot swamp the message.
constexpr std::size_t kLoserTextLimit = 180;
// How long a connect waits for its race to settle before it pre-warms.
constexpr auto kSettleWait = 250ms;

// The SOCKS port of a connection, looking through wrappers.
int SocksPortOf(const race::Conn& conn) {
  constexpr int kMaxDepth = 16;  // a wrapper that unwraps to itself must not hang us
  const race::Conn* current = &conn;
  race::ConnPtr holder;
  // At each level a positive port wins; otherwise the loop unwraps one layer. holder keeps the
  // unwrapped connection alive while current points into it. The result is 0 when the chain ends
  // or after 16 levels.
  for (int depth = 0; current != nullptr && depth < kMaxDepth; ++depth) {
    if (const auto* op = race::As<const race::WithSocksPort>(*current)) {
      // A port of 0 or less counts as absent, so the search goes on into the inner connection.
      if (const int port = op->SocksPort(); port > 0) return port;
    }
    const auto* unwrap = race::As<const race::WithUnwrap>(*current);
    if (unwrap == nullptr) return 0;
    holder = unwrap->Unwrap();
    current = holder.get();
  }
  return 0;
}

// Closes a connection so that it is not recycled into the warm pool.
void HardClose(const race::ConnPtr& conn) {
  if (!conn) return;
  // CloseReal is preferred when the connection offers it; both close results are ignored because
  // there is nothing left to do on failure.
  if (auto* real = race::As<race::WithCloseReal>(*conn)) {
    (void)real->CloseReal();
  } else {
    (void)conn->Close();
  }
}

// The readable reason of a lost race.
std::string LostReason(const std::shared_ptr<race::Result>& result, const base::Error& err) {
  // Parts are sorted so the text does not depend on the order in which dials finished, e.g. "all
  // candidates failed: n00: refused; n01: refused". A loser without an error reads "unknown". With
  // no losers the message falls back to err, or to the bare prefix.
  if (result && !result->losers.empty()) {
    std::vector<std::string> parts;
    parts.reserve(result->losers.size());
    for (const race::Attempt& loser : result->losers) {
      const std::string text =
          loser.err ? loser.err.Text().substr(0, kLoserTextLimit) : std::string("unknown");
      parts.push_back(loser.candidate.node + ": " + text);
    }
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const std::string& part : parts) {
      if (!joined.empty()) joined += "; ";
      joined += part;
    }
    return "all candidates failed: " + joined;
  }
  if (!err) return "all candidates failed";
  return base::Sprintf("all candidates failed: %v", err);
}

}  // namespace

// Node ids whose dials failed during one connect.
class Engine::FailedSet {
 public:
  // Dials run concurrently and all share this set, so every access takes mu_; a node that fails
  // twice is stored once.
  void Add(const std::string& node) {
    std::lock_guard lock(mu_);
    nodes_.insert(node);
  }
  std::set<std::string> Snapshot() const {
    std::lock_guard lock(mu_);
    return nodes_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> nodes_;  // guarded by mu_
};

std::shared_ptr<Engine> Engine::New(race::DialFunc dial, Options options) {
  return std::make_shared<Engine>(PrivateKey{}, std::move(dial), std::move(options));
}

// An empty selector becomes a new one seeded with 1, and an empty now becomes the steady clock;
// the stagger and refill spacing are stored as given.
Engine::Engine(PrivateKey, race::DialFunc dial, Options options)
    : dial_(std::move(dial)),
      selector_(options.selector ? std::move(options.selector) : bandit::NewSelector(1)),
      now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      refillInterval_(options.refillInterval),
      raceStagger_(options.raceStagger) {}

Engine::~Engine() {
  // The engine owns the live line; nobody else can close it once the engine is gone.
  HardClose(live_);
}

void Engine::SetOnReplaced(std::function<void(race::ConnPtr)> callback) {
  std::lock_guard lock(mu_);
  onReplaced_ = std::move(callback);
}

void Engine::SetWarmer(std::shared_ptr<Warmer> warmer) {
  std::lock_guard lock(mu_);
  warmer_ = std::move(warmer);
}

void Engine::SetStatsSource(std::shared_ptr<StatsSource> stats) {
  std::lock_guard lock(mu_);
  stats_ = std::move(stats);
}

base::Error Engine::SetMode(std::string_view mode) {
  // The mode is parsed before locking; an unknown text returns an error and leaves mode_ as it
  // was.
  Mode parsed;
  if (mode == ModeText(Mode::kAuto)) {
    parsed = Mode::kAuto;
  } else if (mode == ModeText(Mode::kManual)) {
    parsed = Mode::kManual;
  } else {
    return base::Errorf("engine: unknown mode %q", mode);
  }
  std::lock_guard lock(mu_);
  mode_ = parsed;
  return {};
}

// The caller must hold mu_. The timings are converted to milliseconds, and warm_ is copied into
// the snapshot.
engine::Status Engine::snapshotLocked() const {
  return engine::Status{
      .state = state_,
      .node = current_,
      .protocol = protocol_,
      .reason = reason_,
      .mode = mode_,
      .socksPort = socksPort_,
      .warmPool = warm_,
      .tcpConnectMs = base::Milliseconds(lastTimings_.tcpConnect),
      .tlsHandshakeMs = base::Milliseconds(lastTimings_.tlsHandshake),
      .firstByteMs = base::Milliseconds(lastTimings_.firstByte),
      .spare = lastTimings_.spare,
  };
}

engine::Status Engine::Status() const {
  engine::Status status;
  std::shared_ptr<StatsSource> stats;
  {
    std::lock_guard lock(mu_);
    status = snapshotLocked();
    stats = stats_;
  }
  // Outside the engine's lock: the pool has a lock of its own.
  if (stats) status.spares = stats->PoolStats().size;
  return status;
}

std::string Engine::ExportStatus() const { return StatusJSON(Status()); }

// With a live line the status says connected with the kept-line reason, but the error still
// carries the failure, so callers see that this connect lost. Without one, only state and reason
// are filled in the returned status.
std::pair<engine::Status, base::Error> Engine::fail(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (live_) {
    // The older line is still up: keep it.
    state_ = State::kConnected;
    reason_ = kKeptLine;
    return {snapshotLocked(), base::Error(reason)};
  }
  state_ = State::kFailed;
  reason_ = reason;
  return {engine::Status{.state = State::kFailed, .reason = reason}, base::Error(reason)};
}

std::pair<engine::Status, base::Error> Engine::Connect(const std::vector<Cand>& cands) {
  return connect(cands, State::kConnecting, {});
}

std::pair<engine::Status, base::Error> Engine::connect(const std::vector<Cand>& cands, State racing,
                                                       std::string_view why) {
  bool manual = false;
  std::string current;
  {
    std::lock_guard lock(mu_);
    // The racing state is set before any check, so the early failures below pass through fail,
    // which then overwrites it.
    state_ = racing;
    reason_ = why;
    manual = mode_ == Mode::kManual;
    current = current_;
  }
  if (cands.empty()) return fail("no candidates available");

  std::vector<race::Candidate> list;
  list.reserve(cands.size());
  for (const Cand& cand : cands) list.push_back({cand.node, cand.protocol, cand.weight});
  // In manual mode the race is limited to entries for the current node, which may be several
  // protocols. If the node is not in the list, every candidate races.
  if (manual && !current.empty()) {
    std::vector<race::Candidate> sticky;
    std::copy_if(list.begin(), list.end(), std::back_inserter(sticky),
                 [&](const race::Candidate& cand) { return cand.node == current; });
    if (!sticky.empty()) list = std::move(sticky);
  }
  if (!dial_) return fail("no dialer configured");

  // Shared with the pre-warm thread, which reads it only after the race has had time to settle.
  auto failed = std::make_shared<FailedSet>();
  race::DialFunc dial = [next = dial_, failed](const base::Context& ctx,
                                                const race::Candidate& cand) {
    base::Result<race::ConnPtr> conn = next(ctx, cand);
    if (!conn) failed->Add(cand.node);
    return conn;
  };
  // Three candidates per batch; the tests expect at most twelve dials, that is four batches.
  race::Options options{.maxCandidates = 3};
  // Holds a weak pointer, so a race that outlives the engine does not keep it alive; warm_ is what
  // Status reports as warmPool.
  options.keepWarm = [weak = weak_from_this()](const std::vector<std::string>& nodes) {
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->warm_ = nodes;
    }
  };

  auto [result, err] = raceInBatches(list, dial, options);
  // An error, a missing result, or a result with no connection all count as a lost race.
  if (err || !result || !result->conn) return fail(LostReason(result, err));

  const race::ConnPtr& winner = result->conn;
  Phases timings;
  if (const auto* op = race::As<const race::WithTimings>(*winner)) timings = op->Timings();
  const int port = SocksPortOf(*winner);

  race::ConnPtr previous;
  std::function<void(race::ConnPtr)> on_replaced;
  engine::Status status;
  {
    std::lock_guard lock(mu_);
    // The swap happens under mu_, but the old line is handed off or closed only after the lock is
    // released. The identity check below keeps a winner that is already live from being closed.
    previous = std::exchange(live_, winner);
    on_replaced = onReplaced_;
    socksPort_ = port;
    state_ = State::kConnected;
    current_ = result->candidate.node;
    protocol_ = result->candidate.protocol;
    reason_.clear();
    lastTimings_ = timings;
    status = snapshotLocked();
  }
  if (previous && previous != winner) {
    if (on_replaced) {
      on_replaced(std::move(previous));
    } else {
      (void)previous->Close();
    }
  }

  if (!manual) {
    // The detached thread owns a reference to the engine, the result and the list. It waits up to
    // kSettleWait, and only then snapshots failed, so dials that failed during the wait are
    // excluded too.
    std::thread([self = shared_from_this(), result = result, list = std::move(list), failed] {
      result->WaitFor(kSettleWait);
      self->preWarm(list, result->candidate.node, failed->Snapshot());
    }).detach();
  }
  return {status, {}};
}

std::pair<engine::Status, base::Error> Engine::Switch(const std::string& prefer) {
  // Switch first races every ranked candidate except the current node, then falls back to the full
  // ranked list, the current node included.
  const std::vector<Cand> ranked = Rank(RegisteredCandidates(prefer));
  if (ranked.empty()) return fail("no nodes registered");

  std::string current;
  {
    std::lock_guard lock(mu_);
    current = current_;
    prefer_ = prefer;
    state_ = State::kSwitching;
    reason_ = kSwitching;
  }
  std::vector<Cand> others;
  std::copy_if(ranked.begin(), ranked.end(), std::back_inserter(others),
               [&](const Cand& cand) { return cand.node != current; });
  if (!others.empty()) {
    auto [status, err] = Connect(others);
    if (!err) {
      std::lock_guard lock(mu_);
      // Connect clears reason_ on success, so the switched-to text is set unless another call has
      // changed the reason in the meantime.
      if (reason_.empty()) {
        reason_ = std::string(kSwitchedTo) + current_;
        status.reason = reason_;
      }
      return {status, {}};
    }
  }
  return Connect(ranked);
}

// On success the reason names the node now in use, whether or not it changed.
std::pair<engine::Status, base::Error> Engine::Renew(const std::string& prefer) {
  const std::vector<Cand> ranked = Rank(RegisteredCandidates(prefer));
  if (ranked.empty()) return fail("no nodes registered");
  {
    std::lock_guard lock(mu_);
    prefer_ = prefer;
  }
  // The live node is as good a candidate as any other on the new path.
  auto [status, err] = connect(ranked, State::kSwitching, kPathChanged);
  if (err) return {status, err};
  std::lock_guard lock(mu_);
  reason_ = std::string(kRenewedOn) + current_;
  status.reason = reason_;
  return {status, {}};
}

// This is a no-op returning the snapshot unless the state is connected or switching. An empty
// reason becomes "tunnel failed". The line is hard-closed outside the lock, so it is not recycled.
engine::Status Engine::MarkFailed(const std::string& reason) {
  race::ConnPtr taken;
  engine::Status status;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kConnected && state_ != State::kSwitching) return snapshotLocked();
    taken = std::move(live_);
    live_ = nullptr;
    socksPort_ = 0;
    state_ = State::kFailed;
    reason_ = reason.empty() ? std::string("tunnel failed") : reason;
    current_.clear();
    protocol_.clear();
    lastTimings_ = {};
    status = engine::Status{.state = state_, .reason = reason_, .mode = mode_};
  }
  HardClose(taken);
  return status;
}

// Always ends idle, even with no live line. It does not stop a race that is already running: the
// tests show such a race still installs its winner.
engine::Status Engine::Disconnect() {
  race::ConnPtr taken;
  engine::Status status;
  {
    std::lock_guard lock(mu_);
    taken = std::move(live_);
    live_ = nullptr;
    state_ = State::kIdle;
    reason_.clear();
    current_.clear();
    protocol_.clear();
    lastTimings_ = {};
    status = engine::Status{.state = State::kIdle, .mode = mode_};
  }
  HardClose(taken);
  return status;
}

std::shared_ptr<NodeRegistry> Engine::registry() const {
  std::lock_guard lock(mu_);
  return registry_;
}

// The registry is created on first use; Set runs outside mu_.
base::Error Engine::SetNodes(const std::vector<NodeSpec>& nodes) {
  std::shared_ptr<NodeRegistry> reg;
  {
    std::lock_guard lock(mu_);
    if (!registry_) registry_ = std::make_shared<NodeRegistry>();
    reg = registry_;
  }
  return reg->Set(nodes);
}

std::vector<NodeSpec> Engine::Nodes() const {
  const auto reg = registry();
  return reg ? reg->List() : std::vector<NodeSpec>{};
}

std::vector<Cand> Engine::RegisteredCandidates(const std::string& prefer) const {
  const auto reg = registry();
  return reg ? reg->Candidates(prefer) : std::vector<Cand>{};
}

std::vector<Cand> Engine::Rank(const std::vector<Cand>& cands) const {
  return engine::Rank(cands, selector_->Snapshot());
}

// With nothing registered, the current status is returned as JSON along with an error, and the
// engine state is left untouched.
std::pair<std::string, base::Error> Engine::ExportConnectRegistered(const std::string& prefer) {
  const std::vector<Cand> ranked = Rank(RegisteredCandidates(prefer));
  if (ranked.empty()) return {ExportStatus(), base::Error("engine: no nodes registered")};
  {
    std::lock_guard lock(mu_);
    prefer_ = prefer;
  }
  auto [status, err] = Connect(ranked);
  return {StatusJSON(status), err};
}

}  // namespace brae::engine
