#pragma once
// Checks that a node's pinned certificate can serve as the only trust anchor for the server
// name the client sends, so a bad pin is reported as such rather than as a failed handshake.

#include <string_view>

#include "base/error.h"

namespace brae::nodedial {

// No error when `pem` holds exactly one certificate that verifies as its own chain now, for TLS
// server authentication, and that authenticates `serverName`. No side effects.
base::Error TrustedCert(std::string_view pem, std::string_view serverName);

}  // namespace brae::nodedial
