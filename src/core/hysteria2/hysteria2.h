#pragma once
// The Hysteria2 protocol: a client outbound and a server-side inbound, both of type
// "hysteria2". Pulls in asio through core/adapter.h: include it only from core sources.
//
// Outbound configuration (what nodedial writes):
//   "server", "server_port"          the node
//   "password"                       the authentication text, sent as is
//   "obfs"                           optional {"type": "salamander", "password": "..."}
//   "tls"                            {"enabled": true, "server_name": "...", "alpn": ["h3"],
//                                     "insecure": false, "certificate": ["<PEM>"]}
//                                    The certificate is the only trust anchor; it is required
//                                    and "insecure": true is refused.
//   "bind_interface"                 optional; the QUIC socket leaves by this interface
//
// Inbound configuration (the server side, for tests and the sandbox's nodes):
//   "listen", "listen_port"          an IP literal and a UDP port (0 picks one)
//   "password" or "users"            one password, or [{"name": "...", "password": "..."}]
//   "tls"                            {"certificate_path": "...", "key_path": "..."} or inline
//                                    {"certificate": ["<PEM>"], "key": ["<PEM>"]} (a list of
//                                    lines or one string each)
//   "obfs"                           optional {"type": "salamander", "password": "..."}
//   "udp_timeout"                    optional whole seconds (default 60) after which a quiet
//                                    datagram session is released; one client holds at most
//                                    1024 at once, and datagrams that would open another are
//                                    dropped until one ends
// A client that fails authentication meets a plain HTTP/3 server answering 404.

#include "core/adapter.h"

namespace brae::core::hysteria2 {

core::OutboundType OutboundType();
core::InboundType InboundType();

}  // namespace brae::core::hysteria2
