#pragma once
// The connection client: the one object through which the application shell drives
// connections. Operations that report structured data return JSON text.
//
// The operations are virtual so the shell's tests can stand in their own client.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/node_spec.h"
#include "provisioning/provisioning.h"

namespace brae::client {

class Client {
 public:
  static std::shared_ptr<Client> New(const provisioning::Values& values);
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fleet, credentials and lines.
  virtual base::Error SetCredentials(std::string_view credentials_json);
  virtual base::Error SetCredentialCache(const std::string& path);
  virtual base::Error SeedNodes(std::string_view nodes_json);
  virtual std::string Lines() const;
  virtual std::vector<engine::NodeSpec> fleetSnapshot() const;
  virtual std::pair<std::string, base::Error> ConnectLine(const std::string& line_id);

  // Connection state and the local entry.
  virtual std::string Status() const;
  virtual std::string Traffic() const;
  virtual std::pair<int, base::Error> ListenEntry();
  virtual int SystemProxyPort() const;
  virtual void SetProtectInterface(const std::string& interface_name);
  virtual void DetachTun();
  virtual std::string Disconnect();
  // The live tunnel's SOCKS port when connected, else 0.
  virtual int tunnelPort() const;

  // Reports, account view and control-plane origins.
  virtual base::Error StartReporting(const std::string& origin, const std::string& device,
                                     const std::string& token);
  virtual void StopReporting();
  virtual std::string Account() const;
  virtual void SetExtraAPIs(const std::string& origins);
  virtual void ApplyConfigExtra(const std::string& extra);

 protected:
  Client() = default;

  // Empty when the client can connect; "client: not initialised" until the engine exists.
  virtual base::Error checkInit() const;
};

// The JSON map from seed node id to its password, obfuscation password and certificate.
base::Result<std::string> SeedCredentials(const provisioning::Values& values);

}  // namespace brae::client
