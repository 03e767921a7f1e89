#include "engine/registry.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "engine/order.h"

namespace brae::engine {

namespace {

bool OutOfRange(double weight) {
  // NaN is neither inside nor outside the range by comparison; it is refused too.
  return std::isnan(weight) || weight < 0 || weight > 1;
}

base::Error Check(const NodeSpec& node, const std::unordered_map<std::string, NodeSpec>& seen) {
  if (node.id.empty()) return base::Error("engine: node without id");
  if (node.entry.empty()) return base::Errorf("engine: node %q without entry", node.id);
  if (node.protocols.empty()) return base::Errorf("engine: node %q has no protocols", node.id);
  if (seen.contains(node.id)) return base::Errorf("engine: duplicate node %q", node.id);
  if (OutOfRange(node.weight)) {
    return base::Errorf("engine: node %q weight %v out of range", node.id, node.weight);
  }
  return {};
}

void SortCands(std::vector<Cand>& cands) {
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    return internal::HeavierFirst(a.weight, a.node, b.weight, b.node);
  });
}

}  // namespace

nlohmann::ordered_json ToJSON(const Cand& cand) {
  nlohmann::ordered_json out;
  out["node"] = cand.node;
  out["protocol"] = cand.protocol;
  out["weight"] = cand.weight;
  return out;
}

base::Error NodeRegistry::Set(const std::vector<NodeSpec>& nodes) {
  std::unordered_map<std::string, NodeSpec> by_id;
  std::vector<std::string> order;
  order.reserve(nodes.size());
  for (const NodeSpec& node : nodes) {
    if (base::Error err = Check(node, by_id)) return err;
    by_id.emplace(node.id, node);
    order.push_back(node.id);
  }
  std::unique_lock lock(mu_);
  nodes_ = std::move(by_id);
  order_ = std::move(order);
  ++version_;
  return {};
}

std::vector<NodeSpec> NodeRegistry::List() const {
  std::shared_lock lock(mu_);
  std::vector<NodeSpec> list;
  list.reserve(order_.size());
  for (const std::string& id : order_) list.push_back(nodes_.at(id));
  return list;
}

std::vector<Cand> NodeRegistry::Candidates(std::string_view prefer) const {
  std::vector<Cand> cands;
  {
    std::shared_lock lock(mu_);
    cands.reserve(order_.size());
    for (const std::string& id : order_) {
      const NodeSpec& node = nodes_.at(id);
      const bool serves = !prefer.empty() && std::find(node.protocols.begin(), node.protocols.end(),
                                                       prefer) != node.protocols.end();
      cands.push_back({id, serves ? std::string(prefer) : node.protocols.front(), node.weight});
    }
  }
  SortCands(cands);
  return cands;
}

int NodeRegistry::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::vector<Cand> Rank(const std::vector<Cand>& cands, const bandit::Snapshot& arms) {
  std::vector<Cand> ranked = cands;
  if (ranked.size() < 2) return ranked;
  for (Cand& cand : ranked) {
    const auto by_node = arms.find(cand.node);
    if (by_node == arms.end()) continue;
    const auto arm = by_node->second.find(std::string(kScenario));
    if (arm == by_node->second.end() || arm->second.samples < 5) continue;
    const double mean = bandit::MeanSuccess(arm->second);
    if (mean >= 0.8) continue;
    cand.weight = std::max(cand.weight * mean, 0.01);
  }
  SortCands(ranked);
  return ranked;
}

}  // namespace brae::engine
