#include "base/context.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/timer.h"

namespace brae::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {

using Clock = Context::Clock;

void RunGuarded(const std::function<void()>& callback) {
  // Cancellation must reach every callback and child even when one of them throws.
  try {
    callback();
  } catch (const std::exception& e) {
    Diag(std::string("cancel callback failed: ") + e.what());
  } catch (...) {
    Diag("cancel callback failed");
  }
}

// One OnCancel callback; it runs at most once, and Stop() can wait for it to finish.
class CallbackEntry {
 public:
  explicit CallbackEntry(std::function<void()> callback) : callback_(std::move(callback)) {}

  void Run() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kPending) return;
      state_ = State::kRunning;
      runner_ = std::this_thread::get_id();
      callback = std::move(callback_);
    }
    RunGuarded(callback);
    callback = nullptr;
    std::lock_guard lock(mu_);
    state_ = State::kDone;
    finished_.notify_all();
  }

  // True when the callback was withdrawn before it started.
  bool Stop() {
    std::function<void()> released;  // destroyed after the lock is dropped
    std::unique_lock lock(mu_);
    switch (state_) {
      case State::kPending:
        state_ = State::kStopped;
        released = std::move(callback_);
        return true;
      case State::kRunning:
        // The callback itself may stop its registration; waiting there would never end.
        if (runner_ != std::this_thread::get_id()) {
          finished_.wait(lock, [&] { return state_ != State::kRunning; });
        }
        return false;
      case State::kDone:
      case State::kStopped:
        return false;
    }
    return false;
  }

 private:
  enum class State { kPending, kRunning, kDone, kStopped };

  std::mutex mu_;
  std::condition_variable finished_;
  std::function<void()> callback_;    // guarded by mu_
  State state_ = State::kPending;     // guarded by mu_
  std::thread::id runner_;            // guarded by mu_
};

// The shared state of one context. Parents hold their children weakly; children hold their
// parent strongly, so a dropped child costs its parent nothing.
class Node {
 public:
  explicit Node(bool cancellable) : cancellable_(cancellable) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  ~Node() {
    if (parent_) parent_->RemoveChild(id_in_parent_);
    timer_.Stop();
  }

  bool cancellable() const { return cancellable_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  Error Err() const {
    if (!cancellable_) return {};
    std::lock_guard lock(mu_);
    return err_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return static_cast<bool>(err_); });
  }

  bool WaitFor(Clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout, [&] { return static_cast<bool>(err_); });
  }

  // Links `child` below this node, or cancels it at once when this node is already done.
  // Must run before `child` is visible to any other thread.
  void Adopt(const std::shared_ptr<Node>& self, const std::shared_ptr<Node>& child) {
    if (!cancellable_) return;
    Error inherited;
    {
      std::lock_guard lock(mu_);
      if (err_) {
        inherited = err_;
      } else {
        child->parent_ = self;
        child->id_in_parent_ = next_id_++;
        children_.emplace(child->id_in_parent_, child);
      }
    }
    if (inherited) child->Cancel(inherited);
  }

  // Keeps `timer` as this node's deadline timer, or stops it when the node is already done.
  void KeepTimer(Timer timer) {
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        timer_ = std::move(timer);
        return;
      }
    }
    timer.Stop();
  }

  // Registers the entry; false when the node is already done (the caller runs it then).
  bool AddCallback(const std::shared_ptr<CallbackEntry>& entry, std::uint64_t& id) {
    std::lock_guard lock(mu_);
    if (err_) return false;
    id = next_id_++;
    callbacks_.emplace(id, entry);
    return true;
  }

  void RemoveCallback(std::uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

  void Cancel(const Error& err) {
    std::map<std::uint64_t, std::weak_ptr<Node>> children;
    std::map<std::uint64_t, std::shared_ptr<CallbackEntry>> callbacks;
    Timer timer;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      children.swap(children_);
      callbacks.swap(callbacks_);
      timer = std::exchange(timer_, Timer());
      done_.notify_all();
    }
    // Nothing below runs under mu_: callbacks and children may take other locks.
    timer.Stop();
    if (parent_) parent_->RemoveChild(id_in_parent_);
    for (const auto& [id, weak_child] : children) {
      if (const std::shared_ptr<Node> child = weak_child.lock()) child->Cancel(err);
    }
    for (const auto& [id, entry] : callbacks) entry->Run();
  }

 private:
  void RemoveChild(std::uint64_t id) {
    std::lock_guard lock(mu_);
    children_.erase(id);
  }

  const bool cancellable_;
  // Set before the node is shared, constant afterwards.
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Node> parent_;
  std::uint64_t id_in_parent_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  Error err_;                                                       // guarded by mu_
  std::uint64_t next_id_ = 0;                                       // guarded by mu_
  std::map<std::uint64_t, std::weak_ptr<Node>> children_;           // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<CallbackEntry>> callbacks_;  // guarded by mu_
  Timer timer_;                                                     // guarded by mu_
};

}  // namespace

struct Context::State : Node {
  using Node::Node;
};

struct CancelFunc::Impl {
  std::shared_ptr<Node> node;
};

struct CancelRegistration::Impl {
  std::weak_ptr<Node> node;
  std::uint64_t id = 0;
  std::shared_ptr<CallbackEntry> entry;
};

void CancelFunc::operator()() const {
  if (impl_) impl_->node->Cancel(ErrCanceled);
}

CancelRegistration::CancelRegistration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Stop(); }

bool CancelRegistration::Stop() {
  if (!impl_) return false;
  const bool removed = impl_->entry->Stop();
  if (removed) {
    if (const std::shared_ptr<Node> node = impl_->node.lock()) node->RemoveCallback(impl_->id);
  }
  return removed;
}

Context Context::Background() {
  static const auto background = std::make_shared<State>(false);
  return Context(background);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>(true);
  child->set_deadline(parent.Deadline());
  if (parent.state_) parent.state_->Adopt(parent.state_, child);
  return {Context(child), CancelFunc(std::make_shared<CancelFunc::Impl>(CancelFunc::Impl{child}))};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent,
                                                Clock::time_point deadline) {
  if (const auto inherited = parent.Deadline(); inherited && *inherited <= deadline) {
    // The parent's earlier deadline cancels the child anyway, with the same error.
    return WithCancel(parent);
  }
  auto child = std::make_shared<State>(true);
  child->set_deadline(deadline);
  if (parent.state_) parent.state_->Adopt(parent.state_, child);
  if (const Clock::time_point now = Clock::now(); deadline <= now) {
    child->Cancel(ErrDeadlineExceeded);
  } else {
    const std::weak_ptr<Node> weak = child;
    child->KeepTimer(AfterFunc(deadline - now, [weak] {
      if (const std::shared_ptr<Node> node = weak.lock()) node->Cancel(ErrDeadlineExceeded);
    }));
  }
  return {Context(child), CancelFunc(std::make_shared<CancelFunc::Impl>(CancelFunc::Impl{child}))};
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  // Saturate rather than overflow for "practically never".
  const Clock::duration room = Clock::time_point::max() - now;
  if (timeout <= Clock::duration::zero()) return WithDeadline(parent, now);
  return WithDeadline(parent, timeout >= room ? Clock::time_point::max() : now + timeout);
}

Error Context::Err() const { return state_ ? state_->Err() : Error(); }

void Context::Wait() const {
  if (state_) {
    state_->Wait();
    return;
  }
  Background().Wait();
}

bool Context::WaitFor(Clock::duration timeout) const {
  return state_ ? state_->WaitFor(timeout) : Background().WaitFor(timeout);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  auto impl = std::make_shared<CancelRegistration::Impl>();
  impl->entry = std::make_shared<CallbackEntry>(std::move(callback));
  // A context that can never be cancelled keeps nothing; the entry just stays pending.
  if (!state_ || !state_->cancellable()) return CancelRegistration(std::move(impl));
  if (state_->AddCallback(impl->entry, impl->id)) {
    impl->node = state_;
  } else {
    impl->entry->Run();
  }
  return CancelRegistration(std::move(impl));
}

}  // namespace brae::base
