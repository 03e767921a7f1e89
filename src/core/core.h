#pragma once
// The proxy core: runs a JSON configuration of inbounds and outbounds. It offers the node
// dialer's five operations: set-up, check, service creation with a host adapter, start, close.
// This header is free of asio; the core's own sources pull it in.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "nodedial/core.h"

namespace brae::core {

class Registry;

class Core final : public nodedial::Core {
 public:
  // The types of `DefaultRegistry()`.
  Core();
  explicit Core(std::shared_ptr<const Registry> registry);

  // Records the paths; the working path must be an existing directory.
  base::Error Setup(const corehost::SetupOptions& options) override;
  base::Error CheckConfig(std::string_view config) override;
  // Checks the configuration and prepares a service; nothing listens before Start.
  base::Result<std::unique_ptr<nodedial::Service>> NewService(
      std::string_view config, std::shared_ptr<corehost::Host> host) override;

 private:
  const std::shared_ptr<const Registry> registry_;
  std::mutex mu_;
  std::string workingPath_;  // guarded by mu_; empty until Setup
};

}  // namespace brae::core
