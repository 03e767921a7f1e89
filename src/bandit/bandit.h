#pragma once
// Beta-distribution arms per node and scenario. The engine reads them to lower the weight of
// nodes with a poor success record and to skip them when pre-warming.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace brae::bandit {

struct Arm {
  std::string node;
  std::string scenario;
  double alpha = 1.0;  // success pseudo-count
  double beta = 1.0;   // failure pseudo-count
  double rttEWMA = 0;  // exponentially weighted average of latencies
  std::int64_t samples = 0;
};

// Alpha / (Alpha + Beta); 0.5 when the sum is 0.
double MeanSuccess(const Arm& arm);

// {"node","scenario","alpha","beta","rtt_ewma","samples"} in that order.
nlohmann::ordered_json ToJSON(const Arm& arm);

// Node id -> scenario -> a copy of the arm.
using Snapshot = std::map<std::string, std::map<std::string, Arm>>;

class Selector {
 public:
  // A seed of 0 means 1.
  explicit Selector(std::int64_t seed);
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // The arm of the pair, created with a uniform prior when there is none yet. The object is
  // the one the selector holds, shared with every other caller.
  std::shared_ptr<bandit::Arm> Arm(const std::string& node, const std::string& scenario);

  // A deep copy of every arm; later changes do not show in it.
  bandit::Snapshot Snapshot() const;

  std::int64_t seed() const { return seed_; }

  // Tuning values for weighing arms.
  double maxWeightDelta = 0.2;
  std::int64_t minIntervalSec = 60;
  double temperature = 0.3;

 private:
  const std::int64_t seed_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<bandit::Arm>>> arms_;  // guarded by mu_
  std::map<std::string, std::map<std::string, double>> lastWeigh_;  // guarded by mu_
  std::map<std::string, std::int64_t> lastAt_;                      // guarded by mu_
  std::mt19937_64 rand_;                                            // guarded by mu_
};

// NewSelector of the engine's wiring.
std::shared_ptr<Selector> NewSelector(std::int64_t seed);

}  // namespace brae::bandit
