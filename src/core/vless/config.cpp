#include "core/vless/config.h"

#include "base/format.h"

namespace brae::core::vless {
namespace {

using json = nlohmann::json;

base::Error Bad(std::string_view member, std::string_view why) {
  return base::Error(base::Sprintf("%s: %s", member, why));
}

const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

base::Result<std::string> Text(const json& object, std::string_view key, std::string_view path,
                               bool required) {
  const json* value = Member(object, key);
  if (value == nullptr) {
    if (required) return Bad(path, "missing");
    return std::string();
  }
  if (!value->is_string()) return Bad(path, "must be a string");
  return value->get<std::string>();
}

base::Result<std::uint16_t> Port(const json& object, std::string_view key, std::string_view path) {
  const json* value = Member(object, key);
  if (value == nullptr) return Bad(path, "missing");
  if (!value->is_number_integer() || value->get<long long>() < 1 ||
      value->get<long long>() > 65535) {
    return Bad(path, "must be a port from 1 to 65535");
  }
  return static_cast<std::uint16_t>(value->get<long long>());
}

bool Enabled(const json& object) {
  const json* value = Member(object, "enabled");
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

base::Error CheckFlow(const std::string& flow, std::string_view path) {
  if (!flow.empty() && flow != kFlowVision) {
    return Bad(path, base::Sprintf("unknown flow %q (known: %q)", flow, kFlowVision));
  }
  return {};
}

}  // namespace

base::Result<ClientConfig> ParseClientConfig(const json& config) {
  if (!config.is_object()) return base::Error("must be an object");
  ClientConfig out;
  auto server = Text(config, "server", "server", true);
  if (!server) return server.error();
  if (server->empty()) return Bad("server", "missing");
  auto port = Port(config, "server_port", "server_port");
  if (!port) return port.error();
  out.server = {*server, *port};
  auto uuid = Text(config, "uuid", "uuid", true);
  if (!uuid) return uuid.error();
  auto user = ParseUuid(*uuid);
  if (!user) return Bad("uuid", user.error().Text());
  out.user = *user;
  auto flow = Text(config, "flow", "flow", false);
  if (!flow) return flow.error();
  if (auto err = CheckFlow(*flow, "flow")) return err;
  out.flow = *flow;
  auto bind = Text(config, "bind_interface", "bind_interface", false);
  if (!bind) return bind.error();
  out.bind_interface = *bind;

  const json* tls = Member(config, "tls");
  if (tls == nullptr) return Bad("tls", "missing");
  if (!Enabled(*tls)) return Bad("tls.enabled", "must be true");
  auto name = Text(*tls, "server_name", "tls.server_name", false);
  if (!name) return name.error();
  out.server_name = name->empty() ? out.server.host : *name;
  if (const json* utls = Member(*tls, "utls"); utls != nullptr && Enabled(*utls)) {
    auto fingerprint = Text(*utls, "fingerprint", "tls.utls.fingerprint", false);
    if (!fingerprint) return fingerprint.error();
    if (!fingerprint->empty() && *fingerprint != "chrome") {
      return Bad("tls.utls.fingerprint", base::Sprintf("unsupported %q (only \"chrome\")", *fingerprint));
    }
  }
  const json* reality = Member(*tls, "reality");
  if (reality == nullptr || !Enabled(*reality)) return Bad("tls.reality.enabled", "must be true");
  auto key_text = Text(*reality, "public_key", "tls.reality.public_key", true);
  if (!key_text) return key_text.error();
  auto key = reality::DecodeKey(*key_text);
  if (!key) return Bad("tls.reality.public_key", key.error().Text());
  out.public_key = *key;
  auto short_text = Text(*reality, "short_id", "tls.reality.short_id", false);
  if (!short_text) return short_text.error();
  auto short_id = reality::ParseShortId(*short_text);
  if (!short_id) return Bad("tls.reality.short_id", short_id.error().Text());
  out.short_id = *short_id;
  return out;
}

base::Result<ServerConfig> ParseServerConfig(const json& config) {
  if (!config.is_object()) return base::Error("must be an object");
  ServerConfig out;
  auto listen = Text(config, "listen", "listen", false);
  if (!listen) return listen.error();
  auto port = Port(config, "listen_port", "listen_port");
  if (!port) return port.error();
  out.listen = {listen->empty() ? std::string("0.0.0.0") : *listen, *port};

  const json* users = Member(config, "users");
  if (users == nullptr || !users->is_array() || users->empty()) {
    return Bad("users", "must be a non-empty list");
  }
  for (std::size_t i = 0; i < users->size(); ++i) {
    const std::string path = base::Sprintf("users[%d]", i);
    auto uuid = Text((*users)[i], "uuid", path + ".uuid", true);
    if (!uuid) return uuid.error();
    auto id = ParseUuid(*uuid);
    if (!id) return Bad(path + ".uuid", id.error().Text());
    auto flow = Text((*users)[i], "flow", path + ".flow", false);
    if (!flow) return flow.error();
    if (auto err = CheckFlow(*flow, path + ".flow")) return err;
    out.users.push_back({*id, *flow});
  }

  const json* tls = Member(config, "tls");
  if (tls == nullptr) return Bad("tls", "missing");
  if (!Enabled(*tls)) return Bad("tls.enabled", "must be true");
  auto name = Text(*tls, "server_name", "tls.server_name", false);
  if (!name) return name.error();
  out.server_name = *name;
  const json* reality = Member(*tls, "reality");
  if (reality == nullptr || !Enabled(*reality)) return Bad("tls.reality.enabled", "must be true");
  auto key_text = Text(*reality, "private_key", "tls.reality.private_key", true);
  if (!key_text) return key_text.error();
  auto key = reality::DecodeKey(*key_text);
  if (!key) return Bad("tls.reality.private_key", key.error().Text());
  out.private_key = *key;
  const json* ids = Member(*reality, "short_id");
  if (ids == nullptr || !ids->is_array() || ids->empty()) {
    return Bad("tls.reality.short_id", "must be a non-empty list");
  }
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const std::string path = base::Sprintf("tls.reality.short_id[%d]", i);
    if (!(*ids)[i].is_string()) return Bad(path, "must be a string");
    auto id = reality::ParseShortId((*ids)[i].get<std::string>());
    if (!id) return Bad(path, id.error().Text());
    out.short_ids.push_back(*id);
  }
  const json* handshake = Member(*reality, "handshake");
  if (handshake == nullptr) return Bad("tls.reality.handshake", "missing");
  auto fallback = Text(*handshake, "server", "tls.reality.handshake.server", true);
  if (!fallback) return fallback.error();
  auto fallback_port = Port(*handshake, "server_port", "tls.reality.handshake.server_port");
  if (!fallback_port) return fallback_port.error();
  out.fallback = {*fallback, *fallback_port};
  return out;
}

}  // namespace brae::core::vless
