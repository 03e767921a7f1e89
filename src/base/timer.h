#pragma once
// One-shot timers served by one process-wide timer thread. Callbacks run on that thread, so
// they must be short (cancel a context, close a socket, post work elsewhere).

#include <chrono>
#include <functional>
#include <memory>

namespace brae::base {

class Timer {
 public:
  Timer() = default;
  // Returns true when the timer was stopped before its callback started. Once Stop() returns,
  // the callback is not running (unless Stop() is called from the callback itself).
  bool Stop();

 private:
  friend Timer AfterFunc(std::chrono::steady_clock::duration, std::function<void()>);
  struct Entry;
  explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

// Runs `callback` once after `delay`.
Timer AfterFunc(std::chrono::steady_clock::duration delay, std::function<void()> callback);

}  // namespace brae::base
