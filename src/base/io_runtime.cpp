#include "base/io_runtime.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.h"
#include "base/threads.h"

namespace brae::base {

namespace {

void RunUntilStopped(asio::io_context& context) {
  // A handler's exception leaves run(); keep serving the other handlers.
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      Diag(std::string("io handler failed: ") + e.what());
    } catch (...) {
      Diag("io handler failed");
    }
  }
}

}  // namespace

IoRuntime& IoRuntime::Shared() {
  static IoRuntime runtime(DefaultThreads());
  return runtime;
}

// One desktop's traffic keeps a few threads busy at most; more would only sit idle.
unsigned IoRuntime::DefaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 2U, 4U); }

IoRuntime::IoRuntime(unsigned threads) : work_(asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      NameThread("io");
      RunUntilStopped(context_);
    });
  }
}

IoRuntime::~IoRuntime() {
  work_.reset();
  context_.stop();
  threads_.clear();  // joins
}

}  // namespace brae::base
