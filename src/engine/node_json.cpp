#include "engine/node_json.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace brae::engine {

namespace {

base::Error WrongType(std::string_view member, std::string_view want) {
  return base::Errorf("engine: node member %q is not %s", member, want);
}

// Reads a string member into `out`; absent or null leaves it as it is.
base::Error ReadString(const nlohmann::json& object, std::string_view name, std::string& out) {
  const nlohmann::json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return WrongType(name, "a string");
  out = member->get<std::string>();
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const NodeSpec& node) {
  nlohmann::ordered_json out;
  out["id"] = node.id;
  out["entry"] = node.entry;
  if (!node.region.empty()) out["region"] = node.region;
  if (!node.asn.empty()) out["asn"] = node.asn;
  out["protocols"] = node.protocols;
  out["weight"] = node.weight;
  if (!node.name.empty()) out["name"] = node.name;
  return out;
}

std::string EncodeNodeSpecs(const std::vector<NodeSpec>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const NodeSpec& node : nodes) out.push_back(ToJSON(node));
  return base::EncodeJSON(out);
}

base::Result<NodeSpec> NodeSpecFromJSON(const nlohmann::json& value) {
  NodeSpec node;
  if (value.is_null()) return node;
  if (!value.is_object()) return base::Error("engine: node is not an object");
  for (const auto& [name, field] : {std::pair{"id", &node.id}, std::pair{"entry", &node.entry},
                                    std::pair{"region", &node.region}, std::pair{"asn", &node.asn},
                                    std::pair{"name", &node.name}}) {
    if (base::Error err = ReadString(value, name, *field)) return err;
  }
  if (const nlohmann::json* protocols = base::FindMember(value, "protocols");
      protocols != nullptr && !protocols->is_null()) {
    if (!protocols->is_array()) return WrongType("protocols", "a list");
    for (const nlohmann::json& protocol : *protocols) {
      if (protocol.is_null()) {
        node.protocols.emplace_back();
      } else if (protocol.is_string()) {
        node.protocols.push_back(protocol.get<std::string>());
      } else {
        return WrongType("protocols", "a list of strings");
      }
    }
  }
  if (const nlohmann::json* weight = base::FindMember(value, "weight");
      weight != nullptr && !weight->is_null()) {
    if (!weight->is_number()) return WrongType("weight", "a number");
    node.weight = weight->get<double>();
  }
  return node;
}

base::Result<std::vector<NodeSpec>> DecodeNodeSpecs(std::string_view text) {
  const std::optional<nlohmann::json> decoded = base::DecodeJSON(text);
  if (!decoded) return base::Error("engine: node list is not valid JSON");
  std::vector<NodeSpec> nodes;
  if (decoded->is_null()) return nodes;
  if (!decoded->is_array()) return base::Error("engine: node list is not a list");
  for (const nlohmann::json& item : *decoded) {
    base::Result<NodeSpec> node = NodeSpecFromJSON(item);
    if (!node) return node.error();
    nodes.push_back(std::move(node).value());
  }
  return nodes;
}

}  // namespace brae::engine
