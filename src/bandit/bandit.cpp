#include "bandit/bandit.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace brae::bandit {

double MeanSuccess(const Arm& arm) {
  const double sum = arm.alpha + arm.beta;
  return sum == 0 ? 0.5 : arm.alpha / sum;
}

nlohmann::ordered_json ToJSON(const Arm& arm) {
  nlohmann::ordered_json out;
  out["node"] = arm.node;
  out["scenario"] = arm.scenario;
  out["alpha"] = arm.alpha;
  out["beta"] = arm.beta;
  out["rtt_ewma"] = arm.rttEWMA;
  out["samples"] = arm.samples;
  return out;
}

Selector::Selector(std::int64_t seed)
    : seed_(seed == 0 ? 1 : seed), rand_(static_cast<std::uint64_t>(seed_)) {}

std::shared_ptr<Arm> Selector::Arm(const std::string& node, const std::string& scenario) {
  {
    std::shared_lock lock(mu_);
    if (auto by_node = arms_.find(node); by_node != arms_.end()) {
      if (auto found = by_node->second.find(scenario); found != by_node->second.end()) {
        return found->second;
      }
    }
  }
  std::unique_lock lock(mu_);
  auto& slot = arms_[node][scenario];
  if (!slot) slot = std::make_shared<bandit::Arm>(bandit::Arm{.node = node, .scenario = scenario});
  return slot;
}

Snapshot Selector::Snapshot() const {
  std::shared_lock lock(mu_);
  bandit::Snapshot copy;
  for (const auto& [node, by_scenario] : arms_) {
    auto& out = copy[node];
    for (const auto& [scenario, arm] : by_scenario) out.emplace(scenario, *arm);
  }
  return copy;
}

std::shared_ptr<Selector> NewSelector(std::int64_t seed) { return std::make_shared<Selector>(seed); }

}  // namespace brae::bandit
