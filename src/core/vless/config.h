#pragma once
// The "vless" configuration objects (documented in vless.h), checked and decoded.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/adapter.h"
#include "core/vless/protocol.h"
#include "core/vless/reality.h"

namespace brae::core::vless {

struct ClientConfig {
  Address server;
  std::string server_name;
  Uuid user{};
  std::string flow;
  Bytes public_key;
  reality::ShortId short_id{};
  std::string bind_interface;
};

struct ServerUser {
  Uuid id{};
  std::string flow;
};

struct ServerConfig {
  Address listen;
  std::vector<ServerUser> users;
  std::string server_name;  // empty accepts any
  Bytes private_key;
  std::vector<reality::ShortId> short_ids;
  Address fallback;
};

// Errors name the member, e.g. "tls.reality.public_key: must be 32 bytes in base64url".
base::Result<ClientConfig> ParseClientConfig(const nlohmann::json& config);
base::Result<ServerConfig> ParseServerConfig(const nlohmann::json& config);

}  // namespace brae::core::vless
