#pragma once
// Fakes for the engine's tests: a warmer and a clock that record their calls, and a wrapper
// connection like the pooled dialer's (Unwrap, CloseReal, Close that recycles).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "race/fake_dial_test.h"

namespace brae::engine::testing {

using race::testing::kGenerous;

// Polls `pred` until it holds or the generous bound passes; for state that has no event.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FakeWarmer : public Warmer {
 public:
  void Refill(const std::vector<race::Candidate>& candidates) override {
    std::lock_guard lock(mu_);
    calls_.push_back(candidates);
    changed_.notify_all();
  }
  bool WaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return calls_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> nodes;
    for (const auto& call : calls_) {
      auto& out = nodes.emplace_back();
      for (const auto& cand : call) out.push_back(cand.node);
    }
    return nodes;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<race::Candidate>> calls_;  // guarded by mu_
};

// A clock the test moves by hand; counts how often the engine reads it.
class FakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  std::function<Clock::time_point()> Func() {
    return [this] {
      std::lock_guard lock(mu_);
      ++reads_;
      changed_.notify_all();
      return now_;
    };
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  bool WaitReads(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_{std::chrono::hours(1)};  // guarded by mu_
  int reads_ = 0;                                 // guarded by mu_
};

// Like the pooled dialer's wrapper: Close would recycle, CloseReal closes the inner connection.
class WrappedConn : public race::Conn,
                    public race::WithTimings,
                    public race::WithUnwrap,
                    public race::WithCloseReal {
 public:
  explicit WrappedConn(race::ConnPtr inner) : inner_(std::move(inner)) {}

  base::Error Close() override {
    recycled_.fetch_add(1);
    return {};
  }
  base::Error CloseReal() override {
    real_.fetch_add(1);
    return inner_->Close();
  }
  std::string Node() const override { return inner_->Node(); }
  std::string Protocol() const override { return inner_->Protocol(); }
  race::Timings Timings() const override {
    const auto* op = race::As<const race::WithTimings>(*inner_);
    return op != nullptr ? op->Timings() : race::Timings{};
  }
  race::ConnPtr Unwrap() const override { return inner_; }

  int recycled() const { return recycled_.load(); }
  int real() const { return real_.load(); }

 private:
  const race::ConnPtr inner_;
  std::atomic<int> recycled_{0};
  std::atomic<int> real_{0};
};

// Wraps every connection `dial` makes.
inline race::DialFunc Wrapping(race::DialFunc dial) {
  return [dial = std::move(dial)](const base::Context& ctx, const race::Candidate& cand)
             -> base::Result<race::ConnPtr> {
    base::Result<race::ConnPtr> conn = dial(ctx, cand);
    if (!conn) return conn;
    return race::ConnPtr(std::make_shared<WrappedConn>(*conn));
  };
}

inline NodeSpec Node(std::string id, double weight, std::vector<std::string> protocols = {"hy2"}) {
  return NodeSpec{.id = std::move(id), .entry = "203.0.113.1:8443", .protocols = std::move(protocols),
                  .weight = weight};
}

}  // namespace brae::engine::testing
