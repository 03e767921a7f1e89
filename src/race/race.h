#pragma once
// Dials several candidate nodes at once and keeps the first connection that comes up.
// Connections other than the returned winner never leave Dial: each is closed exactly once,
// by the grace logic, the cancellation path or the reaper.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "race/conn.h"

namespace brae::race {

// "race: no candidates" and "race: all candidates failed"; compare with base::Is.
extern const base::Error ErrNoCandidates;
extern const base::Error ErrAllFailed;

struct Options {
  int maxCandidates = 0;        // how many candidates are dialled; 0 or less means 3
  base::Duration winnerGrace{}; // how long to keep listening after the first success
  // Told, in race order, which nodes other than the winner's took part in a won race.
  std::function<void(const std::vector<std::string>&)> keepWarm;
};

// One candidate that did not become the result.
struct Attempt {
  Candidate candidate;
  base::Error err;  // empty for a connection that came up too late
  base::Duration elapsed{};
  bool cancelled = false;  // err is, or wraps, base::ErrCanceled
};

class Racer;

class Result {
 public:
  // A result without a completion signal: Wait returns at once.
  Result() = default;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  ConnPtr conn;  // the winner; empty when every candidate failed
  Candidate candidate;
  base::Duration elapsed{};
  std::vector<Attempt> losers;  // fixed once Dial has returned

  // Blocks until the race's background work is over; returns the losers followed by the
  // attempts that ended after Dial returned.
  std::vector<Attempt> Wait() const;
  // Like Wait without the list, giving up after `timeout`; returns whether the race settled.
  bool WaitFor(base::Duration timeout) const;

 private:
  friend class Racer;

  mutable std::mutex mu_;
  mutable std::condition_variable settled_;
  bool pending_ = false;         // guarded by mu_: the reaper has not finished yet
  std::vector<Attempt> reaped_;  // guarded by mu_
};

// Races the candidates: the best maxCandidates of them by weight (then node id) are dialled at
// once. Three shapes: a Result with a connection and no error (won); a Result without one and
// an error wrapping ErrAllFailed (lost); no Result and an error (nothing dialled, or `ctx`
// ended first).
std::pair<std::shared_ptr<Result>, base::Error> Dial(const base::Context& ctx,
                                                     const std::vector<Candidate>& candidates,
                                                     const DialFunc& dial,
                                                     const Options& options = {});

}  // namespace brae::race
