#include "killswitch/dnsguard.h"

#include <array>

namespace brae::killswitch {
namespace {

// As in the kill switch: any permit outweighs the block.
constexpr std::uint8_t kPermitWeight = 15;
constexpr std::uint8_t kBlockWeight = 0;

bool matches(DnsGuardMatch match, const DnsGuardConnection& connection) {
  switch (match) {
    case DnsGuardMatch::kLoopback:
      return connection.loopback;
    case DnsGuardMatch::kAdapter:
      return connection.viaAdapter;
    case DnsGuardMatch::kProgram:
      return connection.fromProgram;
    case DnsGuardMatch::kLookup:
      return connection.remotePort == kDnsPort;
  }
  return false;
}

}  // namespace

std::vector<DnsGuardFilter> DnsGuardFilters() {
  constexpr std::array kPermitted{DnsGuardMatch::kLoopback, DnsGuardMatch::kAdapter, DnsGuardMatch::kProgram};
  std::vector<DnsGuardFilter> filters;
  for (const bool v6 : {false, true}) {
    for (const auto match : kPermitted) filters.push_back({v6, match, true, kPermitWeight});
    filters.push_back({v6, DnsGuardMatch::kLookup, false, kBlockWeight});
  }
  return filters;
}

bool DnsGuardLets(const std::vector<DnsGuardFilter>& filters, const DnsGuardConnection& connection) {
  const DnsGuardFilter* decisive = nullptr;
  for (const auto& filter : filters) {
    if (filter.v6 != connection.v6 || !matches(filter.match, connection)) continue;
    // The platform leaves the order of equal weights open; a block among them is taken to win.
    if (decisive == nullptr || filter.weight > decisive->weight ||
        (filter.weight == decisive->weight && !filter.permit)) {
      decisive = &filter;
    }
  }
  return decisive == nullptr || decisive->permit;
}

}  // namespace brae::killswitch
