#pragma once
// The threads of the forwarder's flows: each runs detached and is counted, so that closing
// the forwarder can wait until the last one has let go of everything it used.

#include <functional>
#include <memory>

#include "base/wait_group.h"

namespace brae::tunfwd {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> task);
  // Blocks until every task started so far has ended.
  void Wait();

 private:
  std::shared_ptr<base::WaitGroup> running_ = std::make_shared<base::WaitGroup>();
};

}  // namespace brae::tunfwd
