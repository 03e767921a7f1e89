// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "netmon/netmon.h"
#include "platform/windows/win_util.h"

namespace brae::netmon {
namespace {

// Looked up at run time: wine has some of them only as stubs, and a missing one must not keep
// the program from starting.
using RouteChangeFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using InterfaceChangeFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using AddressChangeFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using CancelFn = DWORD(WINAPI*)(HANDLE);

// Notification entry points resolved from iphlpapi at run time; addressChange may stay null, the
// others are required.
struct Functions {
  RouteChangeFn routeChange = nullptr;
  InterfaceChangeFn interfaceChange = nullptr;
  AddressChangeFn addressChange = nullptr;
  CancelFn cancel = nullptr;
};

// Uses the module if it is already loaded, and otherwise loads it only from the system directory.
// Returns nullopt when the module or any required function is missing.
std::optional<Functions> LoadFunctions() {
  HMODULE module = ::GetModuleHandleW(L"iphlpapi.dll");
  if (module == nullptr) module = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return std::nullopt;
  Functions fns{
      .routeChange = platform::win::ModuleFunction<RouteChangeFn>(module, "NotifyRouteChange2"),
      .interfaceChange = platform::win::ModuleFunction<InterfaceChangeFn>(module, "NotifyIpInterfaceChange"),
      .addressChange = platform::win::ModuleFunction<AddressChangeFn>(module, "NotifyUnicastIpAddressChange"),
      .cancel = platform::win::ModuleFunction<CancelFn>(module, "CancelMibChangeNotify2"),
  };
  // addressChange is left out of the check, because Register treats address notifications as
  // optional.
  if (fns.routeChange == nullptr || fns.interfaceChange == nullptr || fns.cancel == nullptr) return std::nullopt;
  return fns;
}

// The registrations live as long as this object; the system calls back on threads of its own.
class NotifyMonitor final : public Monitor {
 public:
  NotifyMonitor(Functions fns, Notify notify) : fns_(fns), notify_(std::move(notify)) {}
  ~NotifyMonitor() override {
    // Cancelling waits for callbacks that are running, so none outlives the monitor.
    for (HANDLE handle : handles_) fns_.cancel(handle);
  }
  NotifyMonitor(const NotifyMonitor&) = delete;
  NotifyMonitor& operator=(const NotifyMonitor&) = delete;

  // Each registration passes this as the callback context, which works because the monitor lives
  // on the heap and is never moved. On an error, the handles already registered stay in handles_
  // and are cancelled when the caller destroys the monitor.
  base::Error Register() {
    HANDLE handle = nullptr;
    // FALSE asks for no initial notification, so registering itself does not cause an event.
    if (const DWORD code = fns_.routeChange(AF_UNSPEC, &OnRoute, this, FALSE, &handle); code != NO_ERROR) {
      return base::Errorf("netmon: NotifyRouteChange2: %s", platform::win::LastErrorText(code));
    }
    handles_.push_back(handle);
    if (const DWORD code = fns_.interfaceChange(AF_UNSPEC, &OnInterface, this, FALSE, &handle); code != NO_ERROR) {
      return base::Errorf("netmon: NotifyIpInterfaceChange: %s", platform::win::LastErrorText(code));
    }
    handles_.push_back(handle);
    // Addresses are a help, not a need: a new address on the same interface mostly comes with a
    // route change too.
    if (fns_.addressChange != nullptr && fns_.addressChange(AF_UNSPEC, &OnAddress, this, FALSE, &handle) == NO_ERROR) {
      handles_.push_back(handle);
    }
    return {};
  }

 private:
  // The changed row and the kind of change are ignored; every callback becomes kNetwork, and
  // deciding whether the path changed is left to the Watcher reading CurrentPath.
  static void WINAPI OnRoute(PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<NotifyMonitor*>(self)->notify_(Event::kNetwork);
  }
  static void WINAPI OnInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<NotifyMonitor*>(self)->notify_(Event::kNetwork);
  }
  static void WINAPI OnAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<NotifyMonitor*>(self)->notify_(Event::kNetwork);
  }

  const Functions fns_;
  const Notify notify_;
  // One handle for each successful registration, two or three in all.
  std::vector<HANDLE> handles_;
};

// Any family other than AF_INET is read as IPv6; a conversion failure gives an empty string.
std::string AddressText(const SOCKADDR_INET& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = address.si_family == AF_INET ? static_cast<const void*>(&address.Ipv4.sin_addr)
                                                 : static_cast<const void*>(&address.Ipv6.sin6_addr);
  if (::inet_ntop(address.si_family, raw, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

bool Unspecified(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) return address.Ipv4.sin_addr.s_addr == 0;
  return IN6_IS_ADDR_UNSPECIFIED(&address.Ipv6.sin6_addr);
}

}  // namespace

base::Result<std::unique_ptr<Monitor>> StartMonitor(Notify notify) {
  const auto fns = LoadFunctions();
  if (!fns) return base::Error("netmon: iphlpapi has no NotifyRouteChange2 or NotifyIpInterfaceChange");
  auto monitor = std::make_unique<NotifyMonitor>(*fns, std::move(notify));
  // Returning the error destroys the monitor, which cancels any registration already made.
  if (auto err = monitor->Register()) return err;
  return std::unique_ptr<Monitor>(std::move(monitor));
}

Path CurrentPath() {
  Path path;
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  // If the route table cannot be read, the result is an empty Path, the same as having no default
  // route.
  if (::GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR || table == nullptr) return path;
  // The default route with the lowest metric, IPv4 before IPv6 as on Linux.
  const MIB_IPFORWARD_ROW2* best = nullptr;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    // A prefix length of 0 marks a default route in either family.
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    if (best != nullptr) {
      const bool v4 = row.DestinationPrefix.Prefix.si_family == AF_INET;
      const bool bestV4 = best->DestinationPrefix.Prefix.si_family == AF_INET;
      if (bestV4 && !v4) continue;
      // An IPv6 default with metric 5 is replaced by an IPv4 default with metric 50. Between two
      // IPv4 defaults, metrics 25 and 10 give 10. On a tie, the earlier row stays.
      if (bestV4 == v4 && row.Metric >= best->Metric) continue;
    }
    best = &row;
  }
  if (best != nullptr) {
    const NET_LUID luid = best->InterfaceLuid;
    // best points into the table, so everything is read from it before the table is freed below.
    path.index = static_cast<int>(best->InterfaceIndex);
    if (!Unspecified(best->NextHop)) path.gateway = AddressText(best->NextHop);
    std::array<wchar_t, NDIS_IF_MAX_STRING_SIZE + 1> alias{};
    if (::ConvertInterfaceLuidToAlias(&luid, alias.data(), alias.size()) == NO_ERROR) {
      path.name = platform::win::Narrow(alias.data());
    }
    // When no alias is available, the index names the path, for example "if12", so that a found
    // route never gives an empty name.
    if (path.name.empty()) path.name = "if" + std::to_string(path.index);
    PMIB_UNICASTIPADDRESS_TABLE addresses = nullptr;
    if (::GetUnicastIpAddressTable(AF_UNSPEC, &addresses) == NO_ERROR && addresses != nullptr) {
      for (ULONG i = 0; i < addresses->NumEntries; ++i) {
        const MIB_UNICASTIPADDRESS_ROW& row = addresses->Table[i];
        // Addresses are matched by LUID, the same interface identity the route carries.
        if (row.InterfaceLuid.Value != luid.Value) continue;
        if (row.Address.si_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&row.Address.Ipv6.sin6_addr)) continue;
        if (auto text = AddressText(row.Address); !text.empty()) path.addresses.push_back(std::move(text));
      }
      ::FreeMibTable(addresses);
    }
    // Sorted as on Linux, so comparing two Paths does not depend on the table's order.
    std::sort(path.addresses.begin(), path.addresses.end());
  }
  ::FreeMibTable(table);
  return path;
}

}  // namespace brae::netmon
