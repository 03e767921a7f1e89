#pragma once
// A dialer whose every dial the test scripts: succeed, fail, block until cancelled, or hold
// until the test releases it. It records which dials started and every connection it made.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "race/conn.h"

namespace brae::race::testing {

using namespace std::chrono_literals;

// Bound for waiting on events that should happen almost at once.
inline constexpr auto kGenerous = std::chrono::seconds(20);

class FakeConn : public TimingConn, public WithSocksPort {
 public:
  FakeConn(std::string node, std::string protocol, int port, race::Timings timings)
      : node_(std::move(node)), protocol_(std::move(protocol)), port_(port), timings_(timings) {}

  base::Error Close() override {
    closes_.fetch_add(1);
    return {};
  }
  std::string Node() const override { return node_; }
  std::string Protocol() const override { return protocol_; }
  race::Timings Timings() const override { return timings_; }
  int SocksPort() const override { return port_; }

  int closes() const { return closes_.load(); }

 private:
  const std::string node_;
  const std::string protocol_;
  const int port_;
  const race::Timings timings_;
  std::atomic<int> closes_{0};
};

enum class Plan {
  kSucceed,  // a connection at once
  kFail,     // the scripted error at once
  kBlock,    // waits for cancellation, then fails with an error wrapping the context's
  kHold,     // waits for Release, whatever happens to the context
};

struct Script {
  Plan plan = Plan::kSucceed;
  std::string error = "refused";
  int port = 0;
};

class FakeDialer : public std::enable_shared_from_this<FakeDialer> {
 public:
  static std::shared_ptr<FakeDialer> New() { return std::make_shared<FakeDialer>(); }

  void Set(const std::string& node, Script script) {
    std::lock_guard lock(mu_);
    scripts_[node] = std::move(script);
  }
  void Set(const std::string& node, Plan plan) { Set(node, Script{.plan = plan}); }

  DialFunc Func() {
    return [self = shared_from_this()](const base::Context& ctx, const Candidate& cand) {
      return self->Dial(ctx, cand);
    };
  }

  // Ends the held dials of `node`, now and later.
  void Release(const std::string& node, bool succeed) {
    std::lock_guard lock(mu_);
    released_[node] = succeed;
    changed_.notify_all();
  }

  // Waits until `count` dials have started.
  bool WaitStarted(std::size_t count) {
    return Await([&] { return started_.size() >= count; });
  }
  bool WaitStarted(const std::string& node) {
    return Await([&] { return Count(started_, node) > 0; });
  }
  bool WaitReturned(const std::string& node) {
    return Await([&] { return Count(returned_, node) > 0; });
  }
  // Waits until every dial that started has returned.
  bool WaitIdle() {
    return Await([&] { return started_.size() == returned_.size(); });
  }

  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::shared_ptr<FakeConn>> conns() const {
    std::lock_guard lock(mu_);
    return conns_;
  }
  std::shared_ptr<FakeConn> connOf(const std::string& node) const {
    std::lock_guard lock(mu_);
    for (const auto& conn : conns_) {
      if (conn->Node() == node) return conn;
    }
    return nullptr;
  }

  // Every connection made, except `kept`, has been closed exactly once; `kept` not at all.
  ::testing::AssertionResult ClosedOnceExcept(const ConnPtr& kept) const {
    for (const auto& conn : conns()) {
      const int want = conn == kept ? 0 : 1;
      if (conn->closes() != want) {
        return ::testing::AssertionFailure() << conn->Node() << " closed " << conn->closes()
                                             << " times, want " << want;
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  base::Result<ConnPtr> Dial(const base::Context& ctx, const Candidate& cand) {
    Script script;
    {
      std::lock_guard lock(mu_);
      started_.push_back(cand.node);
      if (auto it = scripts_.find(cand.node); it != scripts_.end()) script = it->second;
      changed_.notify_all();
    }
    base::Result<ConnPtr> result = Run(ctx, cand, script);
    std::lock_guard lock(mu_);
    returned_.push_back(cand.node);
    changed_.notify_all();
    return result;
  }

  base::Result<ConnPtr> Run(const base::Context& ctx, const Candidate& cand,
                            const Script& script) {
    switch (script.plan) {
      case Plan::kSucceed: return Connect(cand, script);
      case Plan::kFail: return base::Error(script.error);
      case Plan::kBlock:
        ctx.Wait();
        return base::Errorf("dial %s: %w", cand.node, ctx.Err());
      case Plan::kHold: {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return released_.contains(cand.node); });
        const bool succeed = released_[cand.node];
        lock.unlock();
        if (succeed) return Connect(cand, script);
        return base::Error(script.error);
      }
    }
    return base::Error("unreachable");
  }

  ConnPtr Connect(const Candidate& cand, const Script& script) {
    const race::Timings timings{.tcpConnect = 12ms, .tlsHandshake = 34ms, .firstByte = 56ms,
                                .total = 102ms};
    auto conn = std::make_shared<FakeConn>(cand.node, cand.protocol, script.port, timings);
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    return conn;
  }

  template <typename Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, pred);
  }

  static std::size_t Count(const std::vector<std::string>& list, const std::string& node) {
    std::size_t n = 0;
    for (const auto& item : list) n += item == node ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Script> scripts_;    // guarded by mu_
  std::map<std::string, bool> released_;     // guarded by mu_
  std::vector<std::string> started_;         // guarded by mu_
  std::vector<std::string> returned_;        // guarded by mu_
  std::vector<std::shared_ptr<FakeConn>> conns_;  // guarded by mu_
};

}  // namespace brae::race::testing
