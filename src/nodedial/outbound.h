#pragma once
// One node's dial settings (Spec), the parsing of a node's entry address, and the proxy core's
// outbound for a node.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"

namespace brae::nodedial {

struct Spec {
  std::string Node;      // node id; the key it is registered under
  std::string Protocol;  // "hy2" or "reality"
  std::string Server;    // host of the node's entry
  int Port = 0;          // port of the node's entry
  std::string SNI;       // TLS server name; empty means Server
  std::string TLSCert;   // hy2: the node's pinned certificate, one PEM block
  std::string Password;  // hy2: the password; reality: the VLESS user id
  std::string ObfsPassword;  // hy2: "salamander" password; empty means no obfuscation
  std::string PublicKey;     // reality: the server's public key
  std::string ShortID;       // reality: the short id
  std::string Flow;          // reality: empty means "xtls-rprx-vision"
  int SocksPort = 0;         // local SOCKS port; 0 means chosen at dial time
  std::string ProbeURL;      // probed through the instance after start; empty means no probe
  base::Duration Timeout{};  // this node's dial timeout; 0 means the dialer's
};

struct Entry {
  std::string host;
  int port = 0;
};

// "host:port" or "[v6]:port"; without a port the whole entry is the host and the port is 8443.
base::Result<Entry> SplitEntry(std::string_view entry);

// The core's outbound type for a program protocol: "hy2" -> "hysteria2", "reality" -> "vless".
base::Result<std::string> OutboundType(std::string_view protocol);

// The proxy core's outbound object for `spec`; "bind_interface" is set when `protectIF` is not
// empty. A Hysteria2 outbound requires a pinned certificate that passes TrustedCert.
base::Result<nlohmann::ordered_json> OutboundConfig(std::string_view protectIF, const Spec& spec);

}  // namespace brae::nodedial
