#pragma once
// The "socks" inbound: SOCKS5 without authentication on a loopback address, CONNECT and
// UDP ASSOCIATE, every flow handed to the core's Handler.
//
//   {"type": "socks", "tag": "in", "listen": "127.0.0.1", "listen_port": 1080}
//
// "listen" defaults to 127.0.0.1 and must be a loopback address: without authentication any
// other address would open the proxy to the network. "listen_port" 0 takes a free port.

#include <cstdint>

#include "core/adapter.h"

namespace brae::core {

// An inbound that can tell the port it listens on, once started.
class ListeningInbound : public Inbound {
 public:
  virtual std::uint16_t Port() const = 0;
};

InboundType SocksInboundType();

}  // namespace brae::core
