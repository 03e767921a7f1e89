#include "nodedial/outbound.h"

#include <charconv>

#include "base/addr.h"
#include "nodedial/cert.h"

namespace brae::nodedial {
namespace {

constexpr int kDefaultEntryPort = 8443;

// A decimal port 1..65535, digits only.
std::optional<int> entryPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

base::Result<Entry> SplitEntry(std::string_view entry) {
  if (entry.empty()) return base::Error("empty entry");
  if (entry.find_first_of(" \t/") != std::string_view::npos) {
    return base::Errorf("bad entry %q: contains whitespace or a path", entry);
  }
  std::string host(entry);
  std::string port = std::to_string(kDefaultEntryPort);
  if (auto split = base::SplitHostPort(entry)) {
    host = split->host;
    port = split->port;
  }
  if (host.empty()) return base::Errorf("bad entry %q: empty host", entry);
  const auto number = entryPort(port);
  if (!number) return base::Errorf("bad port in %q", entry);
  return Entry{host, *number};
}

base::Result<std::string> OutboundType(std::string_view protocol) {
  if (protocol == "hy2") return std::string("hysteria2");
  if (protocol == "reality") return std::string("vless");
  return base::Errorf("nodedial: unknown protocol %q", protocol);
}

base::Result<nlohmann::ordered_json> OutboundConfig(std::string_view protectIF, const Spec& spec) {
  auto type = OutboundType(spec.Protocol);
  if (!type) return type.error();

  nlohmann::ordered_json out;
  out["type"] = *type;
  out["tag"] = spec.Node;
  out["server"] = spec.Server;
  out["server_port"] = spec.Port;
  if (!protectIF.empty()) out["bind_interface"] = protectIF;
  const std::string serverName = spec.SNI.empty() ? spec.Server : spec.SNI;

  if (spec.Protocol == "hy2") {
    out["password"] = spec.Password;
    if (!spec.ObfsPassword.empty()) {
      out["obfs"] = {{"type", "salamander"}, {"password", spec.ObfsPassword}};
    }
    // A Hysteria2 instance never runs without a pinned certificate.
    if (spec.TLSCert.empty()) return base::Error("nodedial: hysteria2 requires a pinned certificate");
    if (auto err = TrustedCert(spec.TLSCert, serverName)) return err;
    out["tls"] = {{"enabled", true},
                  {"server_name", serverName},
                  {"alpn", nlohmann::ordered_json::array({"h3"})},
                  {"insecure", false},
                  {"certificate", nlohmann::ordered_json::array({spec.TLSCert})}};
    return out;
  }

  out["uuid"] = spec.Password;
  out["flow"] = spec.Flow.empty() ? std::string("xtls-rprx-vision") : spec.Flow;
  out["tls"] = {{"enabled", true},
                {"server_name", serverName},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                {"reality",
                 {{"enabled", true}, {"public_key", spec.PublicKey}, {"short_id", spec.ShortID}}}};
  return out;
}

}  // namespace brae::nodedial
