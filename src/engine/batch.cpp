// Batched racing and pre-warming: the engine never races its whole candidate list at once.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "engine/engine.h"
#include "engine/order.h"

namespace brae::engine {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBatches = 4;
constexpr std::size_t kMaxTimedInFlight = 2;
constexpr auto kDefaultStagger = 3s;
constexpr auto kDefaultRefillInterval = 20s;
constexpr std::size_t kMaxPreWarm = 2;
constexpr double kPreWarmThreshold = 0.5;

struct BatchOutcome {
  std::shared_ptr<race::Result> res;
  base::Error err;
};

bool Won(const BatchOutcome& outcome) {
  return !outcome.err && outcome.res && outcome.res->conn;
}

// Outcomes of the batches. Unbounded, so a finishing batch never blocks, even after the
// batched race has returned.
class Outcomes {
 public:
  void Push(BatchOutcome outcome) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(outcome));
    ready_.notify_one();
  }

  BatchOutcome Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    return TakeLocked();
  }

  // Empty when `deadline` passes first.
  std::optional<BatchOutcome> PopUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

 private:
  BatchOutcome TakeLocked() {
    BatchOutcome outcome = std::move(items_.front());
    items_.pop_front();
    return outcome;
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BatchOutcome> items_;  // guarded by mu_
};

void JoinAll(std::vector<std::thread>& tasks) {
  for (std::thread& task : tasks) {
    if (task.joinable()) task.join();
  }
}

// After a win: receives what the batches still in flight bring and closes their winners.
void Drain(const std::shared_ptr<Outcomes>& outcomes, std::size_t in_flight,
           std::vector<std::thread> tasks) {
  for (std::size_t i = 0; i < in_flight; ++i) {
    const BatchOutcome outcome = outcomes->Pop();
    if (Won(outcome)) (void)outcome.res->conn->Close();
  }
  JoinAll(tasks);
}

}  // namespace

bool Engine::racing() const {
  std::lock_guard lock(mu_);
  return state_ == State::kConnecting || state_ == State::kSwitching;
}

Engine::RaceOutcome Engine::raceInBatches(const std::vector<race::Candidate>& cands,
                                          const race::DialFunc& dial,
                                          const race::Options& options) {
  std::string prefer;
  base::Duration stagger;
  {
    std::lock_guard lock(mu_);
    prefer = prefer_;
    stagger = raceStagger_ > base::Duration::zero() ? raceStagger_ : kDefaultStagger;
  }

  std::vector<race::Candidate> sorted = cands;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const race::Candidate& a, const race::Candidate& b) {
                     if (!prefer.empty()) {
                       const bool pa = a.protocol == prefer;
                       const bool pb = b.protocol == prefer;
                       if (pa != pb) return pa;
                     }
                     return internal::HeavierFirst(a.weight, a.node, b.weight, b.node);
                   });

  const auto size =
      static_cast<std::size_t>(options.maxCandidates > 0 ? options.maxCandidates : 3);
  if (sorted.size() <= size) return race::Dial(base::Context::Background(), sorted, dial, options);

  std::vector<std::vector<race::Candidate>> batches;
  for (std::size_t at = 0; at < sorted.size() && batches.size() < kMaxBatches; at += size) {
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, sorted.size()));
    batches.emplace_back(sorted.begin() + static_cast<std::ptrdiff_t>(at), end);
  }

  // Not tied to any caller: only a win or the end of the batched race stops its dials.
  const auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  const auto outcomes = std::make_shared<Outcomes>();
  const auto shared_dial = std::make_shared<const race::DialFunc>(dial);
  std::vector<std::thread> tasks;
  std::size_t launched = 0;
  std::size_t in_flight = 0;
  const auto launch = [&] {
    tasks.emplace_back([ctx = ctx, batch = batches[launched], shared_dial, options, outcomes] {
      auto [res, err] = race::Dial(ctx, batch, *shared_dial, options);
      outcomes->Push({std::move(res), std::move(err)});
    });
    ++launched;
    ++in_flight;
  };

  launch();
  Clock::time_point due = Clock::now() + stagger;
  std::vector<race::Attempt> losers;
  base::Error last;
  for (;;) {
    std::optional<BatchOutcome> outcome = outcomes->PopUntil(due);
    if (!outcome) {
      // The stagger passed.
      if (launched < batches.size() && in_flight < kMaxTimedInFlight && racing()) launch();
      due = Clock::now() + stagger;
      continue;
    }
    --in_flight;
    if (Won(*outcome)) {
      cancel();
      std::thread(Drain, outcomes, in_flight, std::move(tasks)).detach();
      return {std::move(outcome->res), {}};
    }
    if (outcome->res) {
      losers.insert(losers.end(), outcome->res->losers.begin(), outcome->res->losers.end());
    }
    last = outcome->err;
    if (launched < batches.size() && racing()) {
      launch();
      due = Clock::now() + stagger;
    } else if (in_flight == 0) {
      break;
    }
  }
  cancel();
  JoinAll(tasks);
  auto lost = std::make_shared<race::Result>();
  lost->losers = std::move(losers);
  return {lost, last};
}

void Engine::preWarm(const std::vector<race::Candidate>& cands, const std::string& winner,
                     const std::set<std::string>& failed) {
  std::shared_ptr<Warmer> warmer;
  {
    std::lock_guard lock(mu_);
    if (!warmer_) return;
    const Clock::time_point now = now_();
    const base::Duration spacing =
        refillInterval_ > base::Duration::zero() ? refillInterval_ : kDefaultRefillInterval;
    if (refillGate_ && now - *refillGate_ < spacing) return;
    refillGate_ = now;
    warmer = warmer_;
  }

  std::vector<race::Candidate> picks;
  const auto own = std::find_if(cands.begin(), cands.end(),
                                [&](const race::Candidate& cand) { return cand.node == winner; });
  if (own != cands.end()) picks.push_back(*own);
  for (const race::Candidate& cand : cands) {
    if (picks.size() >= kMaxPreWarm) break;
    if (cand.node == winner || failed.contains(cand.node)) continue;
    const auto arm = selector_->Arm(cand.node, std::string(kScenario));
    if (arm->samples >= 1 && bandit::MeanSuccess(*arm) < kPreWarmThreshold) continue;
    picks.push_back(cand);
  }
  if (!picks.empty()) warmer->Refill(picks);
}

}  // namespace brae::engine
