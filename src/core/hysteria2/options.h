#pragma once
// The configuration objects of the outbound and the inbound, checked and decoded.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brae::core::hysteria2 {

struct OutboundOptions {
  std::string server;
  std::uint16_t server_port = 0;
  std::string password;
  std::optional<std::string> obfs_password;
  std::string server_name;
  std::string certificate_pem;
  std::string bind_interface;
};

struct User {
  std::string name;
  std::string password;
};

struct InboundOptions {
  std::string listen;
  std::uint16_t listen_port = 0;
  std::vector<User> users;
  std::optional<std::string> obfs_password;
  std::string certificate_pem;
  std::string key_pem;
  int udp_timeout_seconds = 60;
};

// Errors name the member: "tls.certificate: missing".
base::Result<OutboundOptions> ParseOutbound(const nlohmann::json& config);
base::Result<InboundOptions> ParseInbound(const nlohmann::json& config);

}  // namespace brae::core::hysteria2
