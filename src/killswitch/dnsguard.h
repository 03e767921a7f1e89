#pragma once
// The DNS leak guard of the tunnel: while the tunnel adapter is up, name lookups (remote port
// 53, UDP and TCP) may leave only through it. Windows asks the DNS servers of every adapter, so
// without the guard the physical adapter's resolver still sees the user's lookups. On Windows
// the guard is the filters of a dynamic session of the filter platform, in a sublayer of its
// own (beside the kill switch's); on Linux the tunnel's routing rules already send port 53 into
// the adapter and the guard does nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace brae::killswitch {

class DnsGuard {
 public:
  virtual ~DnsGuard() = default;
  // Takes the guard's filters away; harmless when they are gone already. Dropping the guard
  // does the same.
  virtual base::Error Close() = 0;
};

// Guards the adapter with this name (Windows: its alias); an error names the missing library
// or call, the failing call, or the adapter that is not there.
base::Result<std::unique_ptr<DnsGuard>> OpenDnsGuard(const std::string& adapter);

inline constexpr std::uint16_t kDnsPort = 53;

// What one filter of the guard matches.
enum class DnsGuardMatch {
  kLoopback,
  kAdapter,  // leaves through the tunnel adapter
  kProgram,  // made by this program, which resolves its nodes' names itself
  kLookup,   // to the remote port kDnsPort
};

// One filter of the guard, as the Windows back end adds it at the connect layer of its family.
struct DnsGuardFilter {
  bool v6 = false;
  DnsGuardMatch match = DnsGuardMatch::kLookup;
  bool permit = false;
  std::uint8_t weight = 0;
};

// The guard's filters, for both families.
std::vector<DnsGuardFilter> DnsGuardFilters();

// A connection as the guard's filters see it.
struct DnsGuardConnection {
  bool v6 = false;
  std::uint16_t remotePort = 0;
  bool loopback = false;
  bool viaAdapter = false;
  bool fromProgram = false;
};

// Whether `filters` let `connection` through, decided as the filter platform decides within
// one sublayer: the heaviest filter that matches wins, and nothing matching lets it through.
bool DnsGuardLets(const std::vector<DnsGuardFilter>& filters, const DnsGuardConnection& connection);

}  // namespace brae::killswitch
