#pragma once
// Ties a socket to one network interface, so that its traffic leaves by that interface whatever
// the routing table says (the outbounds' "bind_interface"). Call it before connecting or sending.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brae::core {

// `handle` is the platform's native socket; `ipv6` tells its family (a dual-stack IPv6 socket
// is tied for both families). An unknown interface fails with
// "bind_interface %q: no such interface".
base::Error BindToInterface(std::uintptr_t handle, bool ipv6, std::string_view name);

}  // namespace brae::core
