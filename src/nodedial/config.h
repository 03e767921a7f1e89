#pragma once
// The proxy core's configuration for one instance (internal to the package and its tests).

#include <string>
#include <string_view>

#include "base/error.h"
#include "nodedial/outbound.h"

namespace brae::nodedial {

// One SOCKS inbound on 127.0.0.1 at `spec.SocksPort` and one outbound to the node.
base::Result<std::string> instanceConfig(std::string_view protectIF, const Spec& spec);

}  // namespace brae::nodedial
