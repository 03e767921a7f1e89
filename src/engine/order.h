#pragma once
// The candidate order shared by the registry, the ranking and the batched race.

#include <cmath>
#include <limits>
#include <string>

namespace brae::engine::internal {

// Higher weight first, then node id in ascending byte order. A NaN weight counts as the lowest,
// so sorting stays well defined.
inline bool HeavierFirst(double wa, const std::string& na, double wb, const std::string& nb) {
  constexpr double kLowest = -std::numeric_limits<double>::infinity();
  const double a = std::isnan(wa) ? kLowest : wa;
  const double b = std::isnan(wb) ? kLowest : wb;
  if (a != b) return a > b;
  return na < nb;
}

}  // namespace brae::engine::internal
