#include "provisioning/provisioning.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace brae::embedded {
extern const std::string_view provisioning_json;
}

namespace brae::provisioning {
namespace {

using nlohmann::json;

std::string Text(const json& document, std::string_view name) {
  return base::StringMember(document, name);
}

bool DecodeKey(std::string_view hex, Key& key) {
  const auto bytes = base::HexDecode(hex);
  if (!bytes || bytes->size() != key.size()) return false;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return true;
}

base::Error ReadKeys(const json& document, Values& values) {
  if (const json* keys = base::FindMember(document, "trusted_keys"); keys && keys->is_array()) {
    for (const json& item : *keys) {
      const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
      Key key{};
      if (!DecodeKey(text, key)) return base::Error("appconfig: bad trusted key " + text);
      values.trusted_keys.push_back(key);
    }
  }
  if (values.trusted_keys.empty()) return base::Error("appconfig: no trusted keys");
  if (!DecodeKey(Text(document, "blob_key"), values.blob_key)) {
    return base::Error("appconfig: bad blob key");
  }
  if (!DecodeKey(Text(document, "policy_key"), values.policy_key)) {
    return base::Error("client: pinned policy public key is invalid");
  }
  if (!DecodeKey(Text(document, "fleet_key"), values.fleet_key)) {
    return base::Error("client: fleet cache key is invalid");
  }
  return {};
}

base::Error ReadSeedNodes(const json& document, Values& values) {
  const json* nodes = base::FindMember(document, "seed_nodes");
  for (const std::string_view id : kSeedIds) {
    const json* node = nodes ? base::FindMember(*nodes, id) : nullptr;
    if (node == nullptr || !node->is_object()) {
      return base::Errorf("provisioning: seed node %s is missing", id);
    }
    SeedNode seed{std::string(id), Text(*node, "host"), Text(*node, "password"),
                  Text(*node, "obfs_password"),
                  std::string(base::TrimSpace(Text(*node, "tls_cert")))};
    if (seed.host.empty()) return base::Errorf("provisioning: seed node %s has no host", id);
    if (seed.tls_cert.empty()) return base::Error("client: missing node certificate for " + seed.id);
    values.seed_nodes.push_back(std::move(seed));
  }
  return {};
}

}  // namespace

base::Result<Values> Parse(std::string_view document) {
  const auto decoded = base::DecodeJSONObject(document);
  if (!decoded) return base::Error("provisioning: the provisioning document is not a JSON object");

  Values values;
  values.api = Text(*decoded, "api");
  while (values.api.ends_with('/')) values.api.pop_back();
  if (!values.api.starts_with("https://")) {
    return base::Errorf("provisioning: api must be an https origin, got %q", values.api);
  }
  values.invite = values.api + "/i/";
  if (const json* mirrors = base::FindMember(*decoded, "mirrors"); mirrors && mirrors->is_array()) {
    for (const json& mirror : *mirrors) {
      if (mirror.is_string()) values.mirrors.push_back(mirror.get<std::string>());
    }
  }
  values.probe_url = Text(*decoded, "probe_url");
  values.server_name = Text(*decoded, "server_name");
  if (values.probe_url.empty() || values.server_name.empty()) {
    return base::Error("provisioning: probe_url and server_name are required");
  }
  if (auto err = ReadKeys(*decoded, values)) return err;
  if (auto err = ReadSeedNodes(*decoded, values)) return err;
  return values;
}

base::Result<Values> Load() { return Parse(embedded::provisioning_json); }

}  // namespace brae::provisioning
