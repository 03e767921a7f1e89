#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/route.h"

namespace brae::platform {
namespace {

constexpr std::uint64_t kRouteUp = 0x0001;
constexpr std::uint64_t kRouteReject = 0x0200;

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<std::uint64_t> Number(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = base == 16 ? base::HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return value;
}

bool AllZeros(const std::string& hex) { return !hex.empty() && hex.find_first_not_of('0') == std::string::npos; }

// Keeps the candidate with the lowest metric; the first one wins a tie.
class Best {
 public:
  void Offer(const std::string& name, std::uint64_t metric) {
    if (!name_.empty() && metric >= metric_) return;
    name_ = name;
    metric_ = metric;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::uint64_t metric_ = 0;
};

}  // namespace

std::string DefaultRouteInterface(std::string_view proc_net_route) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  Best best;
  std::istringstream in{std::string(proc_net_route)};
  for (std::string line; std::getline(in, line);) {
    const auto fields = Fields(line);
    if (fields.size() < 8 || fields[0] == "Iface") continue;
    const auto flags = Number(fields[3], 16);
    const auto metric = Number(fields[6], 10);
    if (!flags || !metric || (*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0) continue;
    if (!AllZeros(fields[1]) || !AllZeros(fields[7])) continue;
    best.Offer(fields[0], *metric);
  }
  return best.name();
}

std::string DefaultRouteInterface6(std::string_view proc_net_ipv6_route) {
  // destination prefix-length source prefix-length next-hop metric refcount use flags device
  Best best;
  std::istringstream in{std::string(proc_net_ipv6_route)};
  for (std::string line; std::getline(in, line);) {
    const auto fields = Fields(line);
    if (fields.size() < 10) continue;
    const auto prefix_length = Number(fields[1], 16);
    const auto metric = Number(fields[5], 16);
    const auto flags = Number(fields[8], 16);
    if (!prefix_length || !metric || !flags || *prefix_length != 0 || !AllZeros(fields[0])) continue;
    if ((*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0 || fields[9] == "lo") continue;
    best.Offer(fields[9], *metric);
  }
  return best.name();
}

}  // namespace brae::platform
