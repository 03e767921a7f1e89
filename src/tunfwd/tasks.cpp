#include "tunfwd/tasks.h"

#include <thread>
#include <utility>

namespace brae::tunfwd {

void TaskGroup::Go(std::function<void()> task) {
  running_->Add(1);
  std::thread([running = running_, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // what it captured is released before the group hears of the end
    running->Done();
  }).detach();
}

void TaskGroup::Wait() { running_->Wait(); }

}  // namespace brae::tunfwd
