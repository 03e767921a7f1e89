#include "base/timer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/threads.h"

namespace brae::base {

using Clock = std::chrono::steady_clock;

namespace {

struct TimerEntry {
  enum class State { kPending, kRunning, kDone, kStopped };

  explicit TimerEntry(std::function<void()> fn) : callback(std::move(fn)) {}

  // All guarded by the service's mu_.
  Clock::time_point due;
  std::uint64_t seq = 0;
  std::function<void()> callback;
  State state = State::kPending;
};

// Longer delays are cut to this, so the due time never overflows.
constexpr Clock::duration kMaxDelay = std::chrono::hours(24 * 365 * 100);

// Set once the service has shut down, so late calls during static destruction do nothing.
std::atomic<bool> g_service_down{false};

class TimerService {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  TimerService() : thread_([this] { Loop(); }) {}
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  ~TimerService() {
    std::map<Key, std::shared_ptr<TimerEntry>> dropped;
    {
      std::lock_guard lock(mu_);
      g_service_down.store(true);
      stopping_ = true;
      for (auto& [key, entry] : queue_) entry->state = TimerEntry::State::kStopped;
      dropped.swap(queue_);
      wake_.notify_all();
    }
    thread_.join();
  }

  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  void Add(const std::shared_ptr<TimerEntry>& entry, Clock::duration delay) {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // shutting down: the timer never fires
    entry->due = Clock::now() + std::clamp(delay, Clock::duration::zero(), kMaxDelay);
    entry->seq = next_seq_++;
    const Key key{entry->due, entry->seq};
    const bool earliest = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, entry);
    if (earliest) wake_.notify_one();
  }

  bool Stop(TimerEntry& entry) {
    std::function<void()> released;  // destroyed after the lock is dropped
    std::unique_lock lock(mu_);
    switch (entry.state) {
      case TimerEntry::State::kPending:
        queue_.erase(Key{entry.due, entry.seq});
        entry.state = TimerEntry::State::kStopped;
        released = std::move(entry.callback);
        return true;
      case TimerEntry::State::kRunning:
        // Waiting from the timer thread itself would never end.
        if (std::this_thread::get_id() != thread_id_) {
          finished_.wait(lock, [&] { return entry.state != TimerEntry::State::kRunning; });
        }
        return false;
      case TimerEntry::State::kDone:
      case TimerEntry::State::kStopped:
        return false;
    }
    return false;
  }

 private:
  void Loop() {
    NameThread("timer");
    std::unique_lock lock(mu_);
    thread_id_ = std::this_thread::get_id();
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = queue_.begin();
      if (const Clock::time_point due = first->first.first; due > Clock::now()) {
        wake_.wait_until(lock, due);
        continue;
      }
      const std::shared_ptr<TimerEntry> entry = first->second;
      queue_.erase(first);
      entry->state = TimerEntry::State::kRunning;
      std::function<void()> callback = std::move(entry->callback);
      lock.unlock();
      Run(callback);
      callback = nullptr;
      lock.lock();
      entry->state = TimerEntry::State::kDone;
      finished_.notify_all();
    }
  }

  static void Run(const std::function<void()>& callback) {
    // An escaping exception would end the timer thread and with it every later timer.
    try {
      callback();
    } catch (const std::exception& e) {
      Diag(std::string("timer callback failed: ") + e.what());
    } catch (...) {
      Diag("timer callback failed");
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::map<Key, std::shared_ptr<TimerEntry>> queue_;  // guarded by mu_
  std::uint64_t next_seq_ = 0;                           // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
  std::thread::id thread_id_;                            // guarded by mu_
  std::thread thread_;  // last, so it starts after the other members exist
};

}  // namespace

struct Timer::Entry : TimerEntry {
  using TimerEntry::TimerEntry;
};

bool Timer::Stop() {
  if (!entry_ || g_service_down.load()) return false;
  return TimerService::Get().Stop(*entry_);
}

Timer AfterFunc(std::chrono::steady_clock::duration delay, std::function<void()> callback) {
  if (g_service_down.load()) return Timer();
  auto entry = std::make_shared<Timer::Entry>(std::move(callback));
  TimerService::Get().Add(entry, delay);
  return Timer(std::move(entry));
}

}  // namespace brae::base
