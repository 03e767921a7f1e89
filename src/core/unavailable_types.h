#pragma once
// Types whose protocol is not part of this build: their configurations pass the check, so a
// configuration can be prepared and checked anywhere, but creating them fails with an error
// that names the type.

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "core/adapter.h"

namespace brae::core {

using CheckFunc = std::function<base::Error(const nlohmann::json& config)>;

OutboundType UnavailableOutboundType(std::string name, CheckFunc check);
// Checks "listen" and "listen_port"; the protocol's own members are left to the protocol.
InboundType UnavailableInboundType(std::string name);

// The outbounds the node dialer generates.
base::Error CheckHysteria2Outbound(const nlohmann::json& config);
base::Error CheckVlessOutbound(const nlohmann::json& config);

}  // namespace brae::core
