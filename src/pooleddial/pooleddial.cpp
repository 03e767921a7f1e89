#include "pooleddial/pooleddial.h"
#include "base/threads.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace brae::pooleddial {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefillDialTimeout = 20s;

warm::Options poolOptions(const warm::Options& options) {
  if (options.size != 0) return options;  // the pool applies its own defaults to the rest
  return {.size = 2, .ttl = 45s, .checkTimeout = 5s};
}

Options withDefaults(Options options) {
  options.pool = poolOptions(options.pool);
  if (options.refillDelay <= base::Duration::zero()) options.refillDelay = 500ms;
  return options;
}

void closeQuietly(const race::ConnPtr& conn) {
  if (conn) (void)conn->Close();
}

// The wrapper every successful dial returns. It keeps the pool rather than the dialer, so a
// connection that outlives its dialer still closes cleanly (the closed pool hands it back).
class PooledConn final : public race::Conn,
                         public race::WithTimings,
                         public race::WithUnwrap,
                         public race::WithCloseReal {
 public:
  PooledConn(race::ConnPtr inner, std::string key, std::shared_ptr<warm::Pool> pool, std::uint64_t epoch, bool spare)
      : inner_(std::move(inner)), key_(std::move(key)), pool_(std::move(pool)), epoch_(epoch), spare_(spare) {}

  // Returns the connection to the pool, where it lives on as a spare with a new time to live,
  // unless the pool was cleared after it was made.
  base::Error Close() override {
    if (once_.exchange(true)) return {};
    warm::Offered offered = pool_->OfferFrom(epoch_, key_, inner_);
    if (offered.taken) return {};
    return inner_->Close();
  }
  base::Error CloseReal() override {
    if (once_.exchange(true)) return {};
    return inner_->Close();
  }
  std::string Node() const override { return inner_->Node(); }
  std::string Protocol() const override { return inner_->Protocol(); }
  race::Timings Timings() const override {
    const auto* timed = race::As<race::WithTimings>(*inner_);
    race::Timings timings = timed != nullptr ? timed->Timings() : race::Timings{};
    timings.spare = spare_;
    return timings;
  }
  race::ConnPtr Unwrap() const override { return inner_; }

 private:
  const race::ConnPtr inner_;
  const std::string key_;
  const std::shared_ptr<warm::Pool> pool_;
  const std::uint64_t epoch_;
  const bool spare_;  // taken from the pool rather than dialled for this caller
  std::atomic<bool> once_{false};  // shared by Close and CloseReal: the first one decides
};

race::ConnPtr wrap(race::ConnPtr inner, std::string key, std::shared_ptr<warm::Pool> pool, std::uint64_t epoch,
                   bool spare) {
  return std::make_shared<PooledConn>(std::move(inner), std::move(key), std::move(pool), epoch, spare);
}

}  // namespace

std::string Key(const race::Candidate& cand) { return cand.node + "|" + cand.protocol; }

std::shared_ptr<Dialer> Dialer::New(race::DialFunc next, warm::Check check, Options options,
                                    warm::Clock clock) {
  return std::make_shared<Dialer>(PrivateKey{}, std::move(next), std::move(check),
                                  std::move(options), std::move(clock));
}

Dialer::Dialer(PrivateKey, race::DialFunc next, warm::Check check, Options options,
               warm::Clock clock)
    : next_(std::move(next)),
      pool_(std::make_shared<warm::Pool>(poolOptions(options.pool), std::move(check),
                                         std::move(clock))),
      opts_(withDefaults(std::move(options))),
      life_(base::Context::WithCancel(base::Context::Background())) {}

Dialer::~Dialer() {
  (void)Close();
  std::thread task;
  {
    std::lock_guard lock(refillMu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

base::Result<race::ConnPtr> Dialer::Dial(const base::Context& ctx, const race::Candidate& cand) {
  std::string key = Key(cand);
  // Taken before the dial: a clear while it runs makes its connection one of the old path.
  const std::uint64_t epoch = pool_->Epoch();
  base::Result<warm::Taken> taken = pool_->Take(ctx, {key});
  if (taken) return wrap(std::move(taken->conn), std::move(key), pool_, epoch, true);
  const base::Error err = taken.error();
  if (base::Is(err, warm::ErrPoolClosed) || base::Is(err, base::ErrCanceled) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
    return err;
  }
  if (!next_) return base::Error("pooleddial: nil DialFunc");
  base::Result<race::ConnPtr> dialled = next_(ctx, cand);
  if (dialled && *dialled == nullptr) dialled = base::Error("pooleddial: dial returned no connection");
  if (!dialled) {
    if (opts_.refillOnMiss) Refill({cand});
    return dialled.error();
  }
  return wrap(std::move(*dialled), std::move(key), pool_, epoch, false);
}

race::DialFunc Dialer::Func() {
  return [self = shared_from_this()](const base::Context& ctx, const race::Candidate& cand) {
    return self->Dial(ctx, cand);
  };
}

void Dialer::Refill(const std::vector<race::Candidate>& candidates) {
  if (candidates.empty()) return;
  std::thread finished;
  {
    std::lock_guard lock(refillMu_);
    if (life_.context.Done()) return;
    pending_ = candidates;
    if (refilling_) return;  // the running task picks the list up when it ends
    refilling_ = true;
    finished = std::move(task_);
    task_ = std::thread([this] {
      base::NameThread("warm");
      refillLoop();
    });
  }
  // The previous task has already marked itself finished; this only reaps its thread.
  if (finished.joinable()) finished.join();
}

void Dialer::DropSpares() {
  {
    std::lock_guard lock(refillMu_);
    pending_.clear();
  }
  pool_->Clear();
}

base::Error Dialer::Close() {
  life_.cancel();
  return pool_->Close();
}

engine::PoolStats Dialer::PoolStats() const {
  const warm::Stats stats = pool_->Counters();
  const int takes = stats.hits + stats.misses;
  return {.size = stats.size, .hits = stats.hits, .misses = stats.misses, .stales = stats.stales,
          .offered = stats.offered,
          .hitRate = takes > 0 ? static_cast<double>(stats.hits) / takes : 0.0};
}

bool Dialer::WaitRefills(base::Duration timeout) const {
  std::unique_lock lock(refillMu_);
  return refillDone_.wait_for(lock, timeout, [this] { return !refilling_; });
}

// One task serves every list: a list that arrived while it dialled is taken after another
// delay, so at most one refill ever runs.
void Dialer::refillLoop() {
  for (;;) {
    (void)life_.context.WaitFor(opts_.refillDelay);
    std::vector<race::Candidate> candidates;
    {
      std::lock_guard lock(refillMu_);
      candidates.swap(pending_);
    }
    refillOnce(candidates);
    std::lock_guard lock(refillMu_);
    if (pending_.empty() || life_.context.Done()) {
      pending_.clear();
      refilling_ = false;
      refillDone_.notify_all();
      return;
    }
  }
}

void Dialer::refillOnce(const std::vector<race::Candidate>& candidates) {
  for (const race::Candidate& cand : candidates) {
    if (life_.context.Done()) return;
    const std::string key = Key(cand);
    if (pool_->Has(key) || pool_->Len() >= pool_->options().size) continue;
    if (!next_) return;
    const std::uint64_t epoch = pool_->Epoch();
    // Independent of any caller; only closing the dialer cuts it short.
    auto [ctx, cancel] = base::Context::WithTimeout(life_.context, kRefillDialTimeout);
    base::Result<race::ConnPtr> dialled = next_(ctx, cand);
    cancel();
    if (!dialled || *dialled == nullptr) continue;  // a refill failure is not worth reporting
    warm::Offered offered = pool_->OfferFrom(epoch, key, std::move(*dialled));
    if (!offered.taken) closeQuietly(offered.back);
  }
}

}  // namespace brae::pooleddial
