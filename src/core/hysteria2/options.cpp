#include "core/hysteria2/options.h"

#include "base/addr.h"
#include "base/files.h"
#include "base/format.h"

namespace brae::core::hysteria2 {

namespace {

using json = nlohmann::json;

base::Error missing(std::string_view member) { return base::Errorf("%s: missing", member); }

base::Result<std::string> text(const json& object, const char* member, bool required) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) {
    if (required) return missing(member);
    return std::string();
  }
  if (!it->is_string()) return base::Errorf("%s: must be a string", member);
  return it->get<std::string>();
}

base::Result<std::uint16_t> port(const json& object, const char* member, bool zeroAllowed) {
  const auto it = object.find(member);
  if (it == object.end()) return missing(member);
  if (!it->is_number_integer()) return base::Errorf("%s: must be an integer", member);
  const auto value = it->get<std::int64_t>();
  if (value < (zeroAllowed ? 0 : 1) || value > 65535) {
    return base::Errorf("%s: %d is not a port", member, value);
  }
  return static_cast<std::uint16_t>(value);
}

// A PEM text given as one string or as a list of strings (joined by line feeds).
base::Result<std::string> pem(const json& object, const char* member, const char* path) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return base::Errorf("%s.%s: must be a list of strings", path, member);
  std::string joined;
  for (const auto& line : *it) {
    if (!line.is_string()) return base::Errorf("%s.%s: must be a list of strings", path, member);
    if (!joined.empty()) joined += '\n';
    joined += line.get<std::string>();
  }
  return joined;
}

base::Result<std::optional<std::string>> obfs(const json& config) {
  const auto it = config.find("obfs");
  if (it == config.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_object()) return base::Error("obfs: must be an object");
  auto type = text(*it, "type", true);
  if (!type) return base::Errorf("obfs.%w", type.error());
  if (*type != "salamander") return base::Errorf("obfs.type: unknown obfuscation %q", *type);
  auto password = text(*it, "password", true);
  if (!password) return base::Errorf("obfs.%w", password.error());
  if (password->empty()) return base::Error("obfs.password: empty");
  return std::optional<std::string>(*password);
}

}  // namespace

base::Result<OutboundOptions> ParseOutbound(const json& config) {
  if (!config.is_object()) return base::Error("must be an object");
  OutboundOptions o;
  auto server = text(config, "server", true);
  if (!server) return server.error();
  if (server->empty()) return base::Error("server: empty");
  o.server = *server;
  auto serverPort = port(config, "server_port", false);
  if (!serverPort) return serverPort.error();
  o.server_port = *serverPort;
  auto password = text(config, "password", true);
  if (!password) return password.error();
  o.password = *password;
  auto obfsPassword = obfs(config);
  if (!obfsPassword) return obfsPassword.error();
  o.obfs_password = *obfsPassword;
  auto bind = text(config, "bind_interface", false);
  if (!bind) return bind.error();
  o.bind_interface = *bind;

  const auto tls = config.find("tls");
  if (tls == config.end()) return missing("tls");
  if (!tls->is_object()) return base::Error("tls: must be an object");
  if (const auto enabled = tls->find("enabled");
      enabled == tls->end() || !enabled->is_boolean() || !enabled->get<bool>()) {
    return base::Error("tls.enabled: must be true");
  }
  if (const auto insecure = tls->find("insecure");
      insecure != tls->end() && (!insecure->is_boolean() || insecure->get<bool>())) {
    return base::Error("tls.insecure: not supported; pin the server's certificate");
  }
  if (const auto alpn = tls->find("alpn"); alpn != tls->end()) {
    if (!alpn->is_array() || std::find(alpn->begin(), alpn->end(), json("h3")) == alpn->end()) {
      return base::Error("tls.alpn: must hold \"h3\"");
    }
  }
  auto name = text(*tls, "server_name", false);
  if (!name) return base::Errorf("tls.%w", name.error());
  o.server_name = name->empty() ? o.server : *name;
  auto certificate = pem(*tls, "certificate", "tls");
  if (!certificate) return certificate.error();
  if (certificate->empty()) return missing("tls.certificate");
  o.certificate_pem = *certificate;
  return o;
}

base::Result<InboundOptions> ParseInbound(const json& config) {
  if (!config.is_object()) return base::Error("must be an object");
  InboundOptions o;
  auto listen = text(config, "listen", true);
  if (!listen) return listen.error();
  if (!base::IP::Parse(*listen)) return base::Errorf("listen: %q is not an IP address", *listen);
  o.listen = *listen;
  auto listenPort = port(config, "listen_port", true);
  if (!listenPort) return listenPort.error();
  o.listen_port = *listenPort;

  if (const auto users = config.find("users"); users != config.end()) {
    if (!users->is_array()) return base::Error("users: must be a list");
    for (std::size_t i = 0; i < users->size(); ++i) {
      const json& u = (*users)[i];
      if (!u.is_object()) return base::Errorf("users[%d]: must be an object", i);
      auto name = text(u, "name", false);
      auto password = text(u, "password", true);
      if (!name) return base::Errorf("users[%d].%w", i, name.error());
      if (!password) return base::Errorf("users[%d].%w", i, password.error());
      o.users.push_back({*name, *password});
    }
  }
  if (config.contains("password")) {
    auto password = text(config, "password", true);
    if (!password) return password.error();
    o.users.push_back({"", *password});
  }
  if (o.users.empty()) return base::Error("password: missing (or users)");
  auto obfsPassword = obfs(config);
  if (!obfsPassword) return obfsPassword.error();
  o.obfs_password = *obfsPassword;
  if (const auto timeout = config.find("udp_timeout"); timeout != config.end()) {
    if (!timeout->is_number_integer() || timeout->get<std::int64_t>() < 1 ||
        timeout->get<std::int64_t>() > 86400) {
      return base::Error("udp_timeout: must be whole seconds from 1 to 86400");
    }
    o.udp_timeout_seconds = timeout->get<int>();
  }

  const auto tls = config.find("tls");
  if (tls == config.end()) return missing("tls");
  if (!tls->is_object()) return base::Error("tls: must be an object");
  for (const auto& [member, pathMember, out] :
       {std::tuple{"certificate", "certificate_path", &o.certificate_pem},
        std::tuple{"key", "key_path", &o.key_pem}}) {
    auto inlined = pem(*tls, member, "tls");
    if (!inlined) return inlined.error();
    auto path = text(*tls, pathMember, false);
    if (!path) return base::Errorf("tls.%w", path.error());
    if (!path->empty()) {
      auto read = base::ReadFile(*path);
      if (!read) return base::Errorf("tls.%s: %w", pathMember, read.error());
      *out = *read;
    } else {
      *out = *inlined;
    }
    if (out->empty()) return base::Errorf("tls.%s: missing (or %s)", member, pathMember);
  }
  return o;
}

}  // namespace brae::core::hysteria2
