#pragma once
// The nodes the engine may connect to, the candidate list built from them, and the ranking
// that adjusts candidate weights by the bandit's success records.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bandit/bandit.h"
#include "base/error.h"
#include "engine/node_spec.h"

namespace brae::engine {

// The one scenario label the engine uses with the bandit.
inline constexpr std::string_view kScenario = "S1";

// One candidate of the engine: a node and the protocol to dial it with.
struct Cand {
  std::string node;
  std::string protocol;
  double weight = 0;
};

// {"node","protocol","weight"}.
nlohmann::ordered_json ToJSON(const Cand& cand);

class NodeRegistry {
 public:
  // Validates the whole list and, only when every entry is valid, replaces the contents.
  base::Error Set(const std::vector<NodeSpec>& nodes);
  // The registered nodes in registration order.
  std::vector<NodeSpec> List() const;
  // One candidate per node: `prefer` when the node serves it, else the node's first protocol;
  // higher weight first, equal weights by node id.
  std::vector<Cand> Candidates(std::string_view prefer) const;
  // Increased by one on every successful Set.
  int Version() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, NodeSpec> nodes_;  // guarded by mu_
  std::vector<std::string> order_;                   // guarded by mu_
  int version_ = 0;                                  // guarded by mu_
};

// A ranked copy: a node whose "S1" arm has at least 5 samples and a mean success below 0.8
// has its weight multiplied by that mean (at least 0.01); then higher weight first, equal
// weights by node id. Fewer than two candidates come back unchanged.
std::vector<Cand> Rank(const std::vector<Cand>& cands, const bandit::Snapshot& arms);

}  // namespace brae::engine
