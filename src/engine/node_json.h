#pragma once
// The JSON form of NodeSpec, in which the client stores and passes fleets.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/node_spec.h"

namespace brae::engine {

// {"id","entry","region","asn","protocols","weight","name"}; region, asn and name are left
// out when empty.
nlohmann::ordered_json ToJSON(const NodeSpec& node);
std::string EncodeNodeSpecs(const std::vector<NodeSpec>& nodes);

// Decodes one object. Member names match without regard to case, unknown members are
// ignored, null leaves a field empty, and a member of the wrong type is an error.
base::Result<NodeSpec> NodeSpecFromJSON(const nlohmann::json& value);
// Decodes a JSON array of nodes; null is an empty list.
base::Result<std::vector<NodeSpec>> DecodeNodeSpecs(std::string_view text);

}  // namespace brae::engine
