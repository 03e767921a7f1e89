#pragma once
// A node of the fleet as the engine sees it; also the form in which fleets are passed around.

#include <string>
#include <vector>

namespace brae::engine {

struct NodeSpec {
  std::string id;
  std::string entry;  // host:port of the node's public entry
  std::string region;
  std::string asn;
  std::vector<std::string> protocols;  // the node's order of preference; the first is its default
  double weight = 0;
  std::string name;
};

}  // namespace brae::engine
