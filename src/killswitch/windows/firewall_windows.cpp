#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "killswitch/firewall.h"
#include "platform/windows/win_util.h"

namespace brae::killswitch {
namespace {

using platform::win::LastErrorText;
using platform::win::ModuleFunction;
using platform::win::Widen;

// MinGW's headers declare the calls and types but not these identifiers; the values are the
// system's published ones.
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kConditionRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionAppID{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
// The program's own sublayer.
constexpr GUID kSublayer{0x5d3e6f21, 0x8b47, 0x4c19, {0x9a, 0x6e, 0x21, 0x7c, 0x4b, 0x90, 0xd3, 0x58}};
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT8 kBlockWeight = 0;
constexpr UINT8 kPermitWeight = 15;

using EngineOpenFn = DWORD(WINAPI*)(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0*, HANDLE*);
using EngineCloseFn = DWORD(WINAPI*)(HANDLE);
using TransactionFn = DWORD(WINAPI*)(HANDLE);
using TransactionBeginFn = DWORD(WINAPI*)(HANDLE, UINT32);
using SubLayerAddFn = DWORD(WINAPI*)(HANDLE, const FWPM_SUBLAYER0*, PSECURITY_DESCRIPTOR);
using FilterAddFn = DWORD(WINAPI*)(HANDLE, const FWPM_FILTER0*, PSECURITY_DESCRIPTOR, UINT64*);
using FilterDeleteFn = DWORD(WINAPI*)(HANDLE, UINT64);
using AppIDFn = DWORD(WINAPI*)(const wchar_t*, FWP_BYTE_BLOB**);
using FreeFn = void(WINAPI*)(void**);

struct Functions {
  EngineOpenFn engineOpen;
  EngineCloseFn engineClose;
  TransactionBeginFn begin;
  TransactionFn commit;
  TransactionFn abort;
  SubLayerAddFn subLayerAdd;
  FilterAddFn filterAdd;
  FilterDeleteFn filterDelete;
  AppIDFn appID;
  FreeFn free;
};

// The filter engine's calls, looked up at run time: a system without them (or wine) gets a
// clear error instead of a program that does not load.
base::Result<Functions> loadFunctions() {
  HMODULE module = ::LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return base::Errorf("killswitch: fwpuclnt.dll: %s", LastErrorText(::GetLastError()));
  Functions fns{};
  struct Entry {
    const char* name;
    bool found;
  };
  const auto look = [module](auto& slot, const char* name) {
    slot = ModuleFunction<std::remove_reference_t<decltype(slot)>>(module, name);
    return Entry{name, slot != nullptr};
  };
  const std::array entries{
      look(fns.engineOpen, "FwpmEngineOpen0"),         look(fns.engineClose, "FwpmEngineClose0"),
      look(fns.begin, "FwpmTransactionBegin0"),        look(fns.commit, "FwpmTransactionCommit0"),
      look(fns.abort, "FwpmTransactionAbort0"),        look(fns.subLayerAdd, "FwpmSubLayerAdd0"),
      look(fns.filterAdd, "FwpmFilterAdd0"),           look(fns.filterDelete, "FwpmFilterDeleteById0"),
      look(fns.appID, "FwpmGetAppIdFromFileName0"),    look(fns.free, "FwpmFreeMemory0"),
  };
  for (const auto& entry : entries) {
    if (!entry.found) return base::Errorf("killswitch: fwpuclnt.dll has no %s", entry.name);
  }
  return fns;
}

std::string callError(const char* call, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return std::string("killswitch: ") + call + ": " + LastErrorText(code) + " (" + hex + ")";
}

UINT32 v4Value(const base::IP& address) {
  const auto& bytes = address.Bytes();
  return (UINT32{bytes[12]} << 24) | (UINT32{bytes[13]} << 16) | (UINT32{bytes[14]} << 8) | UINT32{bytes[15]};
}

// The conditions of one filter and the values they point at, kept alive together.
struct Conditions {
  std::vector<FWPM_FILTER_CONDITION0> list;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> v4Masks;
  std::vector<std::unique_ptr<FWP_V6_ADDR_AND_MASK>> v6Masks;
  std::vector<std::unique_ptr<FWP_BYTE_ARRAY16>> v6Addresses;
  std::vector<std::unique_ptr<UINT64>> numbers;

  void flags(UINT32 set) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kConditionFlags;
    c.matchType = FWP_MATCH_FLAGS_ALL_SET;
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = set;
    list.push_back(c);
  }
  void network(const Prefix& prefix) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kConditionRemoteAddress;
    c.matchType = FWP_MATCH_EQUAL;
    if (prefix.IsV4()) {
      const UINT32 mask = prefix.length == 0 ? 0 : ~UINT32{0} << (32 - prefix.length);
      v4Masks.push_back(std::make_unique<FWP_V4_ADDR_AND_MASK>(FWP_V4_ADDR_AND_MASK{v4Value(prefix.address), mask}));
      c.conditionValue.type = FWP_V4_ADDR_MASK;
      c.conditionValue.v4AddrMask = v4Masks.back().get();
    } else {
      auto value = std::make_unique<FWP_V6_ADDR_AND_MASK>();
      std::copy(prefix.address.Bytes().begin(), prefix.address.Bytes().end(), value->addr);
      value->prefixLength = static_cast<UINT8>(prefix.length);
      v6Masks.push_back(std::move(value));
      c.conditionValue.type = FWP_V6_ADDR_MASK;
      c.conditionValue.v6AddrMask = v6Masks.back().get();
    }
    list.push_back(c);
  }
  void address(const base::IP& address) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kConditionRemoteAddress;
    c.matchType = FWP_MATCH_EQUAL;
    if (address.IsV4()) {
      c.conditionValue.type = FWP_UINT32;
      c.conditionValue.uint32 = v4Value(address);
    } else {
      auto value = std::make_unique<FWP_BYTE_ARRAY16>();
      std::copy(address.Bytes().begin(), address.Bytes().end(), value->byteArray16);
      v6Addresses.push_back(std::move(value));
      c.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
      c.conditionValue.byteArray16 = v6Addresses.back().get();
    }
    list.push_back(c);
  }
  void port(std::uint16_t number) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kConditionRemotePort;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = number;
    list.push_back(c);
  }
  void localInterface(UINT64 luid) {
    numbers.push_back(std::make_unique<UINT64>(luid));
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kConditionLocalInterface;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = numbers.back().get();
    list.push_back(c);
  }
  void app(FWP_BYTE_BLOB* id) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kConditionAppID;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    c.conditionValue.byteBlob = id;
    list.push_back(c);
  }
};

class WfpFirewall final : public Firewall {
 public:
  explicit WfpFirewall(Functions fns) : fns_(fns) {}
  ~WfpFirewall() override { (void)Lift(); }
  WfpFirewall(const WfpFirewall&) = delete;
  WfpFirewall& operator=(const WfpFirewall&) = delete;

  base::Error Apply(const Plan& plan) override {
    if (auto err = open()) return err;
    if (const DWORD code = fns_.begin(engine_, 0); code != ERROR_SUCCESS) {
      return base::Error(callError("FwpmTransactionBegin0", code));
    }
    std::vector<UINT64> added;
    auto err = fill(plan, added);
    if (!err) {
      for (const UINT64 id : ids_) {
        if (const DWORD code = fns_.filterDelete(engine_, id); code != ERROR_SUCCESS) {
          err = base::Error(callError("FwpmFilterDeleteById0", code));
          break;
        }
      }
    }
    if (!err) {
      if (const DWORD code = fns_.commit(engine_); code != ERROR_SUCCESS) {
        return base::Error(callError("FwpmTransactionCommit0", code));
      }
      ids_ = std::move(added);
      return {};
    }
    fns_.abort(engine_);
    return err;
  }

  // Closing the dynamic session removes its sublayer and every filter at once.
  base::Error Lift() override {
    if (engine_ == nullptr) return {};
    const DWORD code = fns_.engineClose(engine_);
    engine_ = nullptr;
    ids_.clear();
    if (code != ERROR_SUCCESS) return base::Error(callError("FwpmEngineClose0", code));
    return {};
  }

 private:
  base::Error open() {
    if (engine_ != nullptr) return {};
    FWPM_SESSION0 session{};
    session.flags = kSessionDynamic;
    HANDLE engine = nullptr;
    if (const DWORD code = fns_.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
        code != ERROR_SUCCESS) {
      return base::Error(callError("FwpmEngineOpen0", code));
    }
    engine_ = engine;
    std::wstring name = L"Brae kill switch";
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayer;
    sublayer.displayData.name = name.data();
    sublayer.weight = 0xFFFF;
    if (const DWORD code = fns_.subLayerAdd(engine_, &sublayer, nullptr); code != ERROR_SUCCESS) {
      (void)Lift();
      return base::Error(callError("FwpmSubLayerAdd0", code));
    }
    return {};
  }

  base::Error add(const GUID& layer, UINT8 weight, FWP_ACTION_TYPE action, Conditions& conditions,
                  std::vector<UINT64>& added) {
    std::wstring name = L"Brae kill switch";
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.layerKey = layer;
    filter.subLayerKey = kSublayer;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.list.size());
    filter.filterCondition = conditions.list.empty() ? nullptr : conditions.list.data();
    filter.action.type = action;
    UINT64 id = 0;
    if (const DWORD code = fns_.filterAdd(engine_, &filter, nullptr, &id); code != ERROR_SUCCESS) {
      return base::Error(callError("FwpmFilterAdd0", code));
    }
    added.push_back(id);
    return {};
  }

  base::Error permit(const GUID& layer, Conditions conditions, std::vector<UINT64>& added) {
    return add(layer, kPermitWeight, FWP_ACTION_PERMIT, conditions, added);
  }

  base::Error fill(const Plan& plan, std::vector<UINT64>& added) {
    for (const GUID* layer : {&kLayerConnectV4, &kLayerConnectV6}) {
      const bool v4 = layer == &kLayerConnectV4;
      Conditions loopback;
      loopback.flags(FWP_CONDITION_FLAG_IS_LOOPBACK);
      if (auto err = permit(*layer, std::move(loopback), added)) return err;
      for (const auto& prefix : plan.lan) {
        if (prefix.IsV4() != v4) continue;
        Conditions lan;
        lan.network(prefix);
        if (auto err = permit(*layer, std::move(lan), added)) return err;
      }
      for (const auto& node : plan.nodes) {
        if (node.address.IsV4() != v4) continue;
        Conditions entry;
        entry.address(node.address);
        entry.port(node.port);
        if (auto err = permit(*layer, std::move(entry), added)) return err;
      }
      if (auto err = permitTunnel(*layer, plan.tunInterface, added)) return err;
      if (auto err = permitProgram(*layer, added)) return err;
      Conditions none;
      if (auto err = add(*layer, kBlockWeight, FWP_ACTION_BLOCK, none, added)) return err;
    }
    return {};
  }

  // The adapter exists only while the tunnel runs; without it there is nothing to permit.
  base::Error permitTunnel(const GUID& layer, const std::string& alias, std::vector<UINT64>& added) {
    if (alias.empty()) return {};
    NET_LUID luid{};
    if (::ConvertInterfaceAliasToLuid(Widen(alias).c_str(), &luid) != NO_ERROR) return {};
    Conditions tunnel;
    tunnel.localInterface(luid.Value);
    return permit(layer, std::move(tunnel), added);
  }

  // The program itself reaches its service while failed, to recover.
  base::Error permitProgram(const GUID& layer, std::vector<UINT64>& added) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) return base::Error(callError("GetModuleFileNameW", ::GetLastError()));
      if (length < path.size()) {
        path.resize(length);
        break;
      }
      path.resize(path.size() * 2);
    }
    FWP_BYTE_BLOB* id = nullptr;
    if (const DWORD code = fns_.appID(path.c_str(), &id); code != ERROR_SUCCESS || id == nullptr) {
      return base::Error(callError("FwpmGetAppIdFromFileName0", code));
    }
    Conditions program;
    program.app(id);
    auto err = permit(layer, std::move(program), added);
    void* memory = id;
    fns_.free(&memory);
    return err;
  }

  const Functions fns_;
  HANDLE engine_ = nullptr;
  std::vector<UINT64> ids_;  // the filters in force
};

}  // namespace

base::Result<std::unique_ptr<Firewall>> OpenFirewall() {
  auto fns = loadFunctions();
  if (!fns.ok()) return fns.error();
  return std::unique_ptr<Firewall>(std::make_unique<WfpFirewall>(*fns));
}

base::Error RemoveLeftover() { return {}; }

}  // namespace brae::killswitch
