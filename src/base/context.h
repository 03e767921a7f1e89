#pragma once
// Cancellation with an optional deadline, passed down a tree of calls. A child is cancelled
// when its parent is. Blocking calls register OnCancel callbacks (for example to close a socket)
// so that they return promptly.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace brae::base {

// "context canceled" and "context deadline exceeded"; compare with Is().
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;

// Cancels its context; safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct Impl;
  explicit CancelFunc(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Keeps an OnCancel callback registered; destroying or calling Stop() unregisters it. Once
// Stop() returns, the callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  struct Impl;
  explicit CancelRegistration(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();

  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded afterwards.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `timeout` passes; returns whether it is done.
  bool WaitFor(Clock::duration timeout) const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `callback` once when the context is cancelled (at once, on this thread, when it
  // already is). The callback runs on the cancelling thread and must not block for long.
  CancelRegistration OnCancel(std::function<void()> callback) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Context::WithCancelResult {
  Context context;
  CancelFunc cancel;
};

}  // namespace brae::base
