#pragma once
// Waits for a set of tasks to finish.

#include <condition_variable>
#include <mutex>

namespace brae::base {

class WaitGroup {
 public:
  void Add(int delta = 1);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace brae::base
