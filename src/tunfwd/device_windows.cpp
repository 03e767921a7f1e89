// The Windows adapter: Wintun, loaded at run time from wintun.dll beside the program, with
// its address, MTU, routes and name servers set through the IP helper API.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/windows/win_util.h"
#include "tunfwd/device.h"

namespace brae::tunfwd {
namespace {

namespace win = platform::win;

// Wintun's functions, declared from its public API description.
struct WintunAdapterTag;
struct WintunSessionTag;
using WintunAdapter = WintunAdapterTag*;
using WintunSession = WintunSessionTag*;
using CreateAdapterFunc = WintunAdapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
using CloseAdapterFunc = void(WINAPI*)(WintunAdapter adapter);
using GetAdapterLuidFunc = void(WINAPI*)(WintunAdapter adapter, NET_LUID* luid);
using StartSessionFunc = WintunSession(WINAPI*)(WintunAdapter adapter, DWORD capacity);
using EndSessionFunc = void(WINAPI*)(WintunSession session);
using GetReadWaitEventFunc = HANDLE(WINAPI*)(WintunSession session);
using ReceivePacketFunc = BYTE*(WINAPI*)(WintunSession session, DWORD* size);
using ReleaseReceivePacketFunc = void(WINAPI*)(WintunSession session, const BYTE* packet);
using AllocateSendPacketFunc = BYTE*(WINAPI*)(WintunSession session, DWORD size);
using SendPacketFunc = void(WINAPI*)(WintunSession session, const BYTE* packet);
using OpenAdapterFunc = WintunAdapter(WINAPI*)(LPCWSTR name);
using GetRunningDriverVersionFunc = DWORD(WINAPI*)();
using DeleteDriverFunc = BOOL(WINAPI*)();

// The name-server setting of an interface (Windows 10 2004 and later), declared from its
// public description: MinGW's headers do not have it yet.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFunc = DWORD(WINAPI*)(GUID interfaceGuid, const DnsInterfaceSettings* settings);

// The ring between the driver and us: 4 MiB (Wintun takes powers of two from 128 KiB to 64 MiB).
constexpr DWORD kRingCapacity = 0x400000;
constexpr wchar_t kTunnelType[] = L"Brae";
// The same adapter identity at every start, so Windows keeps one network profile for it.
constexpr GUID kAdapterGuid = {0x6b1f0c4e, 0x93d2, 0x4a57, {0xb8, 0x1e, 0x2c, 0x7d, 0x5a, 0x90, 0x44, 0x3f}};
// A low interface metric: the adapter's name servers are asked before the other interfaces'.
constexpr ULONG kInterfaceMetric = 5;
constexpr wchar_t kInterfacesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

base::Error winError(std::string_view what, DWORD code) {
  if (code == ERROR_SUCCESS) return base::Errorf("tunfwd: %s: failed", what);  // no reason given
  return base::Errorf("tunfwd: %s: %s", what, win::LastErrorText(code));
}

struct Wintun {
  CreateAdapterFunc createAdapter = nullptr;
  CloseAdapterFunc closeAdapter = nullptr;
  GetAdapterLuidFunc getAdapterLuid = nullptr;
  StartSessionFunc startSession = nullptr;
  EndSessionFunc endSession = nullptr;
  GetReadWaitEventFunc getReadWaitEvent = nullptr;
  ReceivePacketFunc receivePacket = nullptr;
  ReleaseReceivePacketFunc releaseReceivePacket = nullptr;
  AllocateSendPacketFunc allocateSendPacket = nullptr;
  SendPacketFunc sendPacket = nullptr;
};

// Remembers the first name the library lacks.
template <typename Function>
void resolve(HMODULE module, const char* name, Function& function, std::string& missing) {
  function = win::ModuleFunction<Function>(module, name);
  if (function == nullptr && missing.empty()) missing = name;
}

HMODULE loadWintunModule() {
  // Only from the program's own folder or System32, never from the working directory. Never
  // unloaded: the library runs threads of its own that may outlive a failed call (seen under
  // wine, where a thread ran on in the unloaded code); the loader counts repeated loads.
  return LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

base::Result<std::unique_ptr<Wintun>> loadWintun() {
  const HMODULE module = loadWintunModule();
  if (module == nullptr) return winError("load wintun.dll", GetLastError());
  auto api = std::make_unique<Wintun>();
  std::string missing;
  resolve(module, "WintunCreateAdapter", api->createAdapter, missing);
  resolve(module, "WintunCloseAdapter", api->closeAdapter, missing);
  resolve(module, "WintunGetAdapterLUID", api->getAdapterLuid, missing);
  resolve(module, "WintunStartSession", api->startSession, missing);
  resolve(module, "WintunEndSession", api->endSession, missing);
  resolve(module, "WintunGetReadWaitEvent", api->getReadWaitEvent, missing);
  resolve(module, "WintunReceivePacket", api->receivePacket, missing);
  resolve(module, "WintunReleaseReceivePacket", api->releaseReceivePacket, missing);
  resolve(module, "WintunAllocateSendPacket", api->allocateSendPacket, missing);
  resolve(module, "WintunSendPacket", api->sendPacket, missing);
  if (!missing.empty()) return base::Errorf("tunfwd: wintun.dll has no %s", missing);
  return api;
}

void setAddress(SOCKADDR_INET& out, const AdapterAddress& address) {
  std::memset(&out, 0, sizeof out);
  const auto& bytes = address.ip.Bytes();
  if (address.v4) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, bytes.data() + 12, 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, bytes.data(), 16);
  }
}

AdapterAddress fromPrefix(const Prefix4& prefix) {
  const auto a = prefix.address;
  return {base::IP::V4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                       static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)),
          prefix.length, true};
}

class WintunDevice final : public Device {
 public:
  WintunDevice(DeviceSettings settings, std::unique_ptr<Wintun> api, WintunAdapter adapter, win::UniqueHandle wake)
      : settings_(std::move(settings)), api_(std::move(api)), adapter_(adapter), wake_(std::move(wake)) {
    api_->getAdapterLuid(adapter_, &luid_);
  }
  ~WintunDevice() override { [[maybe_unused]] auto ignored = Close(); }
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;

  // Address and MTU; what is set here is recorded, so that Close takes it back.
  base::Error Configure() {
    const auto v4 = ParseAdapterAddress(settings_.ipv4);
    if (!v4 || !v4->v4) return base::Errorf("tunfwd: bad adapter address %q", settings_.ipv4);
    if (auto err = setInterface(AF_INET)) return err;
    if (auto err = addAddress(*v4)) return err;
    ipv6_ = hasFamily(AF_INET6);
    if (!ipv6_) return {};
    const auto v6 = ParseAdapterAddress(settings_.ipv6);
    if (!v6 || v6->v4) return base::Errorf("tunfwd: bad adapter address %q", settings_.ipv6);
    if (auto err = setInterface(AF_INET6)) return err;
    return addAddress(*v6);
  }

  base::Error Start() override {
    {
      std::unique_lock lock(sessionMu_);
      if (closed_) return base::Error("tunfwd: the adapter is closed");
      session_ = api_->startSession(adapter_, kRingCapacity);
      if (session_ == nullptr) return winError("start the Wintun session", GetLastError());
      readEvent_ = api_->getReadWaitEvent(session_);
    }
    if (!settings_.autoRoute) return {};
    for (const auto& prefix : RoutesAround(settings_.excluded)) {
      if (auto err = addRoute(fromPrefix(prefix))) return err;
    }
    if (ipv6_) {
      for (const auto& range : Ipv6CaptureRoutes()) {
        if (auto err = addRoute(range)) return err;
      }
    }
    return setDns();
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> frame, std::chrono::milliseconds wait) override {
    std::shared_lock lock(sessionMu_);
    if (session_ == nullptr) return base::Error("tunfwd: the adapter is not started");
    for (bool waited = false;; waited = true) {
      if (interrupted_.load()) return std::size_t{0};
      DWORD size = 0;
      if (BYTE* packet = api_->receivePacket(session_, &size)) {
        // A packet longer than the buffer cannot be a valid IPv4 packet of ours: dropped.
        const std::size_t n = size <= frame.size() ? size : 0;
        std::memcpy(frame.data(), packet, n);
        api_->releaseReceivePacket(session_, packet);
        if (n == 0) continue;
        return n;
      }
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_ITEMS) return winError("read", code);
      if (waited) return std::size_t{0};
      const HANDLE events[] = {readEvent_, wake_.get()};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(wait.count()));
      if (woke == WAIT_FAILED) return winError("wait", GetLastError());
      if (woke == WAIT_OBJECT_0 + 1) return std::size_t{0};
    }
  }

  base::Error Write(std::span<const std::uint8_t> frame) override {
    std::shared_lock lock(sessionMu_);
    if (session_ == nullptr) return base::Error("tunfwd: the adapter is not started");
    BYTE* packet = api_->allocateSendPacket(session_, static_cast<DWORD>(frame.size()));
    // A full ring drops the packet, as a busy link would.
    if (packet == nullptr) return winError("write", GetLastError());
    std::memcpy(packet, frame.data(), frame.size());
    api_->sendPacket(session_, packet);
    return {};
  }

  void Interrupt() override {
    interrupted_.store(true);
    SetEvent(wake_.get());
  }

  base::Error Close() override {
    Interrupt();
    std::unique_lock lock(sessionMu_);
    if (closed_) return {};
    closed_ = true;
    // Routes first: nothing more is sent into an adapter that is going away.
    for (const auto& route : routes_) DeleteIpForwardEntry2(&route);
    routes_.clear();
    undoDns();
    if (session_ != nullptr) api_->endSession(std::exchange(session_, nullptr));
    for (const auto& address : addresses_) DeleteUnicastIpAddressEntry(&address);
    addresses_.clear();
    // The adapter was created by us: closing it removes it from the system.
    api_->closeAdapter(std::exchange(adapter_, nullptr));
    return {};
  }

  std::size_t HeaderSize() const override { return 0; }  // Wintun frames are bare IP packets

 private:
  bool hasFamily(ADDRESS_FAMILY family) const {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid = luid_;
    row.Family = family;
    return GetIpInterfaceEntry(&row) == NO_ERROR;
  }

  base::Error setInterface(ADDRESS_FAMILY family) const {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid = luid_;
    row.Family = family;
    if (const DWORD code = GetIpInterfaceEntry(&row); code != NO_ERROR) return winError("read the adapter", code);
    row.NlMtu = static_cast<ULONG>(settings_.mtu);
    row.UseAutomaticMetric = FALSE;
    row.Metric = kInterfaceMetric;
    // The system refuses an IPv4 row that carries the site prefix length it reported.
    if (family == AF_INET) row.SitePrefixLength = 0;
    if (const DWORD code = SetIpInterfaceEntry(&row); code != NO_ERROR) return winError("set the adapter's MTU", code);
    return {};
  }

  base::Error addAddress(const AdapterAddress& address) {
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid_;
    setAddress(row.Address, address);
    row.OnLinkPrefixLength = static_cast<UINT8>(address.length);
    row.DadState = IpDadStatePreferred;
    const DWORD code = CreateUnicastIpAddressEntry(&row);
    if (code == ERROR_OBJECT_ALREADY_EXISTS) return {};
    if (code != NO_ERROR) return winError("set the adapter's address", code);
    addresses_.push_back(row);
    return {};
  }

  base::Error addRoute(const AdapterAddress& destination) {
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid_;
    setAddress(row.DestinationPrefix.Prefix, destination);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(destination.length);
    row.NextHop.si_family = destination.v4 ? AF_INET : AF_INET6;  // all zero: on the link
    row.Metric = 0;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    const DWORD code = CreateIpForwardEntry2(&row);
    if (code == ERROR_OBJECT_ALREADY_EXISTS) return {};
    if (code != NO_ERROR) return winError("add the route " + destination.ip.String() + "/" +
                                              std::to_string(destination.length), code);
    routes_.push_back(row);
    return {};
  }

  // The adapter's name servers: the interface setting where the system has it, else the
  // interface's registry value that older systems read.
  base::Error setDns() {
    const std::wstring servers = win::Widen(NameServerList(settings_.dns));
    if (servers.empty()) return {};
    if (const DWORD code = ConvertInterfaceLuidToGuid(&luid_, &guid_); code != NO_ERROR) {
      return winError("find the adapter's interface", code);
    }
    if (auto set = setInterfaceDnsSettings()) {
      std::wstring value = servers;
      if (const DWORD code = set(guid_, nameServerSettings(value.data())); code != NO_ERROR) {
        return winError("set the adapter's name servers", code);
      }
      dns_ = DnsSetting::Interface;
      return {};
    }
    const std::wstring key = interfaceKey();
    const auto bytes = static_cast<DWORD>((servers.size() + 1) * sizeof(wchar_t));
    if (const LSTATUS code = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ,
                                             servers.c_str(), bytes);
        code != ERROR_SUCCESS) {
      return winError("set the adapter's name servers", static_cast<DWORD>(code));
    }
    dns_ = DnsSetting::Registry;
    return {};
  }

  void undoDns() {
    switch (std::exchange(dns_, DnsSetting::None)) {
      case DnsSetting::None:
        return;
      case DnsSetting::Interface:
        if (auto set = setInterfaceDnsSettings()) {
          std::wstring none;
          set(guid_, nameServerSettings(none.data()));
        }
        return;
      case DnsSetting::Registry:
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, interfaceKey().c_str(), L"NameServer");
        return;
    }
  }

  static SetInterfaceDnsSettingsFunc setInterfaceDnsSettings() {
    const HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
    if (iphlpapi == nullptr) return nullptr;
    return win::ModuleFunction<SetInterfaceDnsSettingsFunc>(iphlpapi, "SetInterfaceDnsSettings");
  }

  // Points into `servers`, which must outlive the call it is passed to.
  const DnsInterfaceSettings* nameServerSettings(wchar_t* servers) {
    dnsSettings_ = DnsInterfaceSettings{};
    dnsSettings_.Version = kDnsInterfaceSettingsVersion1;
    dnsSettings_.Flags = kDnsSettingNameServer;
    dnsSettings_.NameServer = servers;
    return &dnsSettings_;
  }

  std::wstring interfaceKey() const {
    wchar_t text[40] = {};
    const auto& g = guid_;
    std::swprintf(text, std::size(text), L"{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return std::wstring(kInterfacesKey) + text;
  }

  enum class DnsSetting { None, Interface, Registry };

  const DeviceSettings settings_;
  const std::unique_ptr<Wintun> api_;
  WintunAdapter adapter_;              // guarded by sessionMu_
  const win::UniqueHandle wake_;       // manual reset: once set, every wait ends at once
  NET_LUID luid_{};
  GUID guid_{};
  bool ipv6_ = false;
  std::atomic<bool> interrupted_{false};
  // Read and Write use the session under the shared lock; Start and Close change it under
  // the exclusive one.
  std::shared_mutex sessionMu_;
  WintunSession session_ = nullptr;  // guarded by sessionMu_
  HANDLE readEvent_ = nullptr;       // the session's own; guarded by sessionMu_
  bool closed_ = false;              // guarded by sessionMu_
  // Touched only by Configure, Start and Close, which the forwarder calls one after another.
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses_;
  std::vector<MIB_IPFORWARD_ROW2> routes_;
  DnsSetting dns_ = DnsSetting::None;
  DnsInterfaceSettings dnsSettings_{};
};

}  // namespace

base::Result<std::unique_ptr<Device>> CreateDevice(const DeviceSettings& settings) {
  auto api = loadWintun();
  if (!api.ok()) return api.error();
  win::UniqueHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return winError("create an event", GetLastError());
  const std::wstring name = win::Widen(settings.name);
  const WintunAdapter adapter = (*api)->createAdapter(name.c_str(), kTunnelType, &kAdapterGuid);
  if (adapter == nullptr) return winError("create the Wintun adapter", GetLastError());
  auto device = std::make_unique<WintunDevice>(settings, std::move(api).value(), adapter, std::move(wake));
  if (auto err = device->Configure()) return err;  // the device's destructor undoes it
  return std::unique_ptr<Device>(std::move(device));
}

namespace {

// What the uninstaller needs of Wintun: finding a left adapter, and removing the driver.
struct WintunRemoval {
  OpenAdapterFunc openAdapter = nullptr;
  CloseAdapterFunc closeAdapter = nullptr;
  GetRunningDriverVersionFunc runningDriverVersion = nullptr;
  DeleteDriverFunc deleteDriver = nullptr;
};

base::Result<WintunRemoval> loadWintunRemoval() {
  const HMODULE module = loadWintunModule();
  if (module == nullptr) return winError("load wintun.dll", GetLastError());
  WintunRemoval api;
  std::string missing;
  resolve(module, "WintunOpenAdapter", api.openAdapter, missing);
  resolve(module, "WintunCloseAdapter", api.closeAdapter, missing);
  resolve(module, "WintunGetRunningDriverVersion", api.runningDriverVersion, missing);
  resolve(module, "WintunDeleteDriver", api.deleteDriver, missing);
  if (!missing.empty()) return base::Errorf("tunfwd: wintun.dll has no %s", missing);
  return api;
}

}  // namespace

base::Result<bool> AdapterLeft(const std::string& name) {
  const auto api = loadWintunRemoval();
  if (!api.ok()) return api.error();
  const std::wstring wide_name = win::Widen(name);
  // Opening only: an adapter this process did not create is not removed when it is closed.
  if (const WintunAdapter adapter = api->openAdapter(wide_name.c_str()); adapter != nullptr) {
    api->closeAdapter(adapter);
    return true;
  }
  return api->runningDriverVersion() != 0;
}

base::Error RemoveAdapter(const std::string& name) {
  const auto api = loadWintunRemoval();
  if (!api.ok()) return api.error();
  // An adapter goes with the process that created it; the driver goes once no adapter uses it.
  if (!api->deleteDriver()) {
    return winError(base::Sprintf("remove the Wintun driver (adapter %q)", name), GetLastError());
  }
  return {};
}

}  // namespace brae::tunfwd
