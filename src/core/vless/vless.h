#pragma once
// The "vless" protocol of the core: VLESS over TLS 1.3 with Reality, with or without the
// "xtls-rprx-vision" flow. Pulls in asio (through core/adapter.h).
//
// Outbound (client):
//   {"type": "vless", "server": "203.0.113.7", "server_port": 443,
//    "uuid": "<user id>", "flow": "xtls-rprx-vision" (or "" / absent for none),
//    "tls": {"enabled": true, "server_name": "www.example.com",
//            "utls": {"enabled": true, "fingerprint": "chrome"},
//            "reality": {"enabled": true, "public_key": "<base64url X25519>",
//                        "short_id": "<0-16 hex digits>"}},
//    "bind_interface": "eth0" (optional)}
// The dial fails, before any user data is sent, unless the server proves it holds the private
// key matching "public_key".
//
// Inbound (server):
//   {"type": "vless", "listen": "0.0.0.0", "listen_port": 443,
//    "users": [{"uuid": "<user id>", "flow": "xtls-rprx-vision"}],
//    "tls": {"enabled": true, "server_name": "www.example.com",
//            "reality": {"enabled": true, "private_key": "<base64url X25519>",
//                        "short_id": ["<hex>", ...],
//                        "handshake": {"server": "www.example.com", "server_port": 443}}}}
// A client is served when its hello names "server_name" (when set) and its session id opens
// with the private key to one of the short ids; every other connection is passed, bytes
// unchanged, to the "handshake" server, so probes see that site. A user with the Vision flow
// must use it for TCP; its UDP flows go without it.

#include "core/adapter.h"

namespace brae::core::vless {

core::OutboundType OutboundType();
core::InboundType InboundType();

}  // namespace brae::core::vless
