#include "race/race.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/threads.h"

namespace brae::race {

const base::Error ErrNoCandidates("race: no candidates");
const base::Error ErrAllFailed("race: all candidates failed");

namespace {

using Clock = std::chrono::steady_clock;

// What one dial task reports back.
struct Outcome {
  Candidate cand;
  ConnPtr conn;
  base::Error err;
  base::Duration elapsed{};
};

using Queue = base::Chan<Outcome>;

// A NaN weight sorts after every number, so the order stays a strict weak ordering.
double SortWeight(double weight) {
  return std::isnan(weight) ? -std::numeric_limits<double>::infinity() : weight;
}

bool Before(const Candidate& a, const Candidate& b) {
  const double wa = SortWeight(a.weight);
  const double wb = SortWeight(b.weight);
  if (wa != wb) return wa > wb;
  return a.node < b.node;
}

bool Won(const Outcome& outcome) { return !outcome.err && outcome.conn != nullptr; }

void CloseConn(const ConnPtr& conn) {
  if (conn) (void)conn->Close();
}

void JoinAll(std::vector<std::thread>& tasks) {
  for (std::thread& task : tasks) {
    if (task.joinable()) task.join();
  }
}

}  // namespace

std::vector<Attempt> Result::Wait() const {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [&] { return !pending_; });
  std::vector<Attempt> all = losers;
  all.insert(all.end(), reaped_.begin(), reaped_.end());
  return all;
}

bool Result::WaitFor(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return settled_.wait_for(lock, timeout, [&] { return !pending_; });
}

// Runs one race; a friend of Result so that the reaper can fill it in.
class Racer {
 public:
  Racer(const base::Context& ctx, const DialFunc& dial, const Options& options)
      : ctx_(ctx), dial_(std::make_shared<const DialFunc>(dial)), options_(options) {}

  std::pair<std::shared_ptr<Result>, base::Error> Run(std::vector<Candidate> raced) {
    raced_ = std::move(raced);
    queue_ = std::make_shared<Queue>(raced_.size());
    for (const Candidate& cand : raced_) Start(cand);

    std::optional<Outcome> winner;
    std::vector<Attempt> losers;
    for (std::size_t received = 0; received < raced_.size() && !winner; ++received) {
      std::optional<Outcome> outcome = queue_->Recv(ctx_);
      // The caller's end wins over anything that arrived at the same moment.
      if (!outcome || ctx_.Err()) return Abandon(std::move(outcome));
      if (Won(*outcome)) {
        winner = std::move(outcome);
      } else {
        losers.push_back(Loser(*outcome));
      }
    }
    if (!winner) {
      child_.cancel();
      JoinAll(tasks_);
      auto result = std::make_shared<Result>();
      result->losers = std::move(losers);
      return {result, base::Errorf("%w (%d tried)", ErrAllFailed, raced_.size())};
    }

    if (options_.winnerGrace > base::Duration::zero()) Grace(*winner, losers);
    child_.cancel();

    if (options_.keepWarm && raced_.size() > 1) {
      std::vector<std::string> others;
      for (const Candidate& cand : raced_) {
        if (cand.node != winner->cand.node) others.push_back(cand.node);
      }
      options_.keepWarm(others);
    }

    auto result = std::make_shared<Result>();
    result->conn = std::move(winner->conn);
    result->candidate = winner->cand;
    result->elapsed = winner->elapsed;
    result->losers = std::move(losers);
    result->pending_ = true;
    std::thread(Reap, result, queue_, std::move(tasks_)).detach();
    return {result, {}};
  }

 private:
  void Start(const Candidate& cand) {
    tasks_.emplace_back([ctx = child_.context, dial = dial_, queue = queue_, cand] {
      base::NameThread("dial");
      const Clock::time_point start = Clock::now();
      base::Result<ConnPtr> dialled = (*dial)(ctx, cand);
      Outcome outcome{.cand = cand, .elapsed = Clock::now() - start};
      if (dialled.ok()) {
        outcome.conn = std::move(dialled).value();
      } else {
        outcome.err = dialled.error();
      }
      queue->Send(std::move(outcome));  // never blocks: the queue has room for every task
    });
  }

  static Attempt Loser(const Outcome& outcome) {
    return Attempt{.candidate = outcome.cand, .err = outcome.err, .elapsed = outcome.elapsed};
  }

  // The caller's context ended first: stop every dial and close whatever came up.
  std::pair<std::shared_ptr<Result>, base::Error> Abandon(std::optional<Outcome> in_hand) {
    child_.cancel();
    JoinAll(tasks_);
    if (in_hand) CloseConn(in_hand->conn);
    while (std::optional<Outcome> outcome = queue_->TryRecv()) CloseConn(outcome->conn);
    return {nullptr, ctx_.Err()};
  }

  // Keeps listening for the grace period: a later success replaces the winner. The caller's
  // end cuts the grace short; the winner held then is still returned.
  void Grace(Outcome& winner, std::vector<Attempt>& losers) {
    auto [grace, stop] = base::Context::WithTimeout(ctx_, options_.winnerGrace);
    while (!grace.Done()) {
      std::optional<Outcome> outcome = queue_->Recv(grace);
      if (!outcome) break;
      if (Won(*outcome)) {
        CloseConn(winner.conn);
        winner = std::move(*outcome);
      } else {
        losers.push_back(Loser(*outcome));
      }
    }
    stop();
  }

  // After a win: waits for the remaining dials, closes what they brought and records them.
  static void Reap(const std::shared_ptr<Result>& result, const std::shared_ptr<Queue>& queue,
                   std::vector<std::thread> tasks) {
    JoinAll(tasks);
    while (std::optional<Outcome> outcome = queue->TryRecv()) {
      CloseConn(outcome->conn);
      Attempt attempt = Loser(*outcome);
      attempt.cancelled = base::Is(outcome->err, base::ErrCanceled);
      std::lock_guard lock(result->mu_);
      result->reaped_.push_back(std::move(attempt));
    }
    std::lock_guard lock(result->mu_);
    result->pending_ = false;
    result->settled_.notify_all();
  }

  const base::Context ctx_;
  const base::Context::WithCancelResult child_ = base::Context::WithCancel(ctx_);
  const std::shared_ptr<const DialFunc> dial_;
  const Options options_;
  std::vector<Candidate> raced_;
  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> tasks_;
};

std::pair<std::shared_ptr<Result>, base::Error> Dial(const base::Context& ctx,
                                                     const std::vector<Candidate>& candidates,
                                                     const DialFunc& dial,
                                                     const Options& options) {
  if (candidates.empty()) return {nullptr, ErrNoCandidates};
  if (!dial) return {nullptr, base::Error("race: nil DialFunc")};

  std::vector<Candidate> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), Before);
  const auto limit = static_cast<std::size_t>(options.maxCandidates > 0 ? options.maxCandidates : 3);
  if (sorted.size() > limit) sorted.resize(limit);

  return Racer(ctx, dial, options).Run(std::move(sorted));
}

}  // namespace brae::race
