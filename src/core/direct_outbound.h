#pragma once
// The "direct" outbound: streams and datagrams straight to their destination from this
// machine, through the interface "bind_interface" names when it is given.
//
//   {"type": "direct", "tag": "out", "bind_interface": "eth0"}

#include "core/adapter.h"

namespace brae::core {

OutboundType DirectOutboundType();

}  // namespace brae::core
