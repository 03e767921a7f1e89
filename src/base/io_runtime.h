#pragma once
// The process-wide asio runtime of the data path: one io_context run by a small thread pool.
// Include this only where asio is used; it pulls in asio's headers.

#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace brae::base {

class IoRuntime {
 public:
  // The shared runtime, started on first use with `DefaultThreads()` threads.
  static IoRuntime& Shared();
  static unsigned DefaultThreads();

  explicit IoRuntime(unsigned threads);
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  ~IoRuntime();

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace brae::base
