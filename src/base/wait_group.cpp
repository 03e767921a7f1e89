#include "base/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace brae::base {

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    // More Done() than Add(): the bookkeeping is broken and waiters would be released early.
    std::fputs("base: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace brae::base
