#pragma once
// Puts the warm pool in front of a real DialFunc. Dial takes a checked spare for the
// candidate's node and protocol, or dials for real when there is none. Every connection it
// returns is wrapped so that Close hands it back to the pool, while CloseReal (and Close once
// the pool is closed) ends it. It is also the engine's Warmer: Refill dials spares in the
// background, one candidate after another.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "engine/status.h"
#include "race/conn.h"
#include "warm/warm.h"

namespace brae::pooleddial {

struct Options {
  warm::Options pool;         // size 0: size 2, time to live 45 s, check timeout 5 s
  bool refillOnMiss = false;  // after a failed real dial, refill that candidate
  base::Duration refillDelay{};  // wait before a refill starts; 0 or less means 500 ms
};

// The pool key of a candidate: node id, "|", protocol.
std::string Key(const race::Candidate& cand);

class Dialer final : public engine::Warmer,
                     public engine::StatsSource,
                     public std::enable_shared_from_this<Dialer> {
  struct PrivateKey {};  // only New constructs

 public:
  // `next` dials for real; it must not own this dialer. `check` and `clock` go to the pool.
  static std::shared_ptr<Dialer> New(race::DialFunc next, warm::Check check, Options options,
                                     warm::Clock clock = {});
  Dialer(PrivateKey, race::DialFunc next, warm::Check check, Options options, warm::Clock clock);
  // Closes the pool and waits for a running refill, whose dial is told to stop.
  ~Dialer() override;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  base::Result<race::ConnPtr> Dial(const base::Context& ctx, const race::Candidate& cand);
  // Dial as a DialFunc; it keeps this dialer alive.
  race::DialFunc Func();

  // Schedules a background refill; a list that arrives while one runs replaces any list still
  // waiting, and is dialled when the running one ends.
  void Refill(const std::vector<race::Candidate>& candidates) override;
  // The network path changed: closes every spare, forgets the refill list still waiting, and
  // keeps connections made before (a live line among them) out of the pool when they close.
  void DropSpares();
  // Closes the pool and stops refilling.
  base::Error Close();

  engine::PoolStats PoolStats() const override;
  // Blocks until no refill is running or `timeout` passes; returns whether none is running.
  bool WaitRefills(base::Duration timeout) const;

 private:
  void refillLoop();
  void refillOnce(const std::vector<race::Candidate>& candidates);

  const race::DialFunc next_;
  const std::shared_ptr<warm::Pool> pool_;  // shared with the wrappers handed out
  const Options opts_;
  const base::Context::WithCancelResult life_;  // cancelled by Close

  mutable std::mutex refillMu_;
  mutable std::condition_variable refillDone_;
  bool refilling_ = false;                  // guarded by refillMu_
  std::vector<race::Candidate> pending_;    // guarded by refillMu_
  std::thread task_;                        // guarded by refillMu_; the latest refill task
};

}  // namespace brae::pooleddial
