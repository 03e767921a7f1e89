#pragma once
// The proxy core as the node dialer uses it: five operations and the results relied on.
// The real core lives in its own package; tests use a small fake.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "corehost/platform.h"
#include "corehost/prepare.h"

namespace brae::nodedial {

// One running core configuration.
class Service {
 public:
  virtual ~Service() = default;
  // On success the SOCKS inbound soon accepts connections on its port. When the port is taken
  // the error's text contains "address already in use".
  virtual base::Error Start() = 0;
  // Stops the instance and releases its port.
  virtual base::Error Close() = 0;
};

class Core {
 public:
  virtual ~Core() = default;
  // One-time set-up; relative paths in configurations resolve against the working path.
  virtual base::Error Setup(const corehost::SetupOptions& options) = 0;
  // An error when the configuration is not acceptable.
  virtual base::Error CheckConfig(std::string_view config) = 0;
  // A service for `config` that calls back into `host`.
  virtual base::Result<std::unique_ptr<Service>> NewService(
      std::string_view config, std::shared_ptr<corehost::Host> host) = 0;
};

}  // namespace brae::nodedial
