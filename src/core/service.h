#pragma once
// One running configuration: its own io_context and thread, the inbounds, the outbound and the
// router between them. Every call into a protocol's objects happens on that thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/registry.h"
#include "core/router.h"
#include "corehost/platform.h"
#include "nodedial/core.h"

namespace brae::core {

class Service final : public nodedial::Service {
 public:
  Service(std::shared_ptr<const Registry> registry, Config config,
          std::shared_ptr<corehost::Host> host);
  ~Service() override;

  // Creates the outbound and binds every inbound; on any failure nothing is left running.
  // A second Start fails.
  base::Error Start() override;
  // Stops accepting, ends every flow and releases the ports. Idempotent. Must not be called
  // from the core's own thread (a host callback, say).
  base::Error Close() override;

  // The port inbound `index` listens on once started; 0 when it cannot tell.
  int InboundPort(std::size_t index) const;

 private:
  // An io_context whose pending handlers can be destroyed before the objects they refer to.
  class Context : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
  };
  enum class State { created, started, closed };

  base::Error startOnThread();
  void closeOnThread();
  void stop();
  void log(std::string_view level, std::string_view message) const;

  const std::shared_ptr<const Registry> registry_;
  const Config config_;
  const std::shared_ptr<corehost::Host> host_;

  std::mutex mu_;  // serialises Start and Close
  State state_ = State::created;  // guarded by mu_

  // Declared before the objects its handlers use, so that it goes after them.
  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> drained_;  // set when the thread has run out of work
  std::future<void> drainedFuture_;
  std::thread thread_;

  // Created and used on the thread; destroyed after it has ended.
  std::unique_ptr<Outbound> outbound_;
  std::shared_ptr<Router> router_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  std::vector<int> ports_;  // written by Start, read after it
};

}  // namespace brae::core
