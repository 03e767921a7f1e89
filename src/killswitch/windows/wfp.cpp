/*
 * Wraps the Windows Filtering Platform for the kill switch. The engine's functions are looked up
 * by name in the system copy of fwpuclnt.dll. Conditions objects build filter conditions and own
 * the values those conditions point at. Helpers find the program's app id and an adapter's LUID.
 * Session holds one engine handle with its sublayer, and callers use it in the order Open, Begin,
 * Add and Delete, then Commit or Abort, then Close. Every engine failure is turned into text by
 * CallError.
 */
#include "killswitch/windows/wfp.h"

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "platform/windows/win_util.h"

namespace brae::killswitch::wfp {
namespace {

using platform::win::LastErrorText;
using platform::win::ModuleFunction;
using platform::win::Widen;

// Field keys for the conditions built below; each Conditions method uses one of them.
constexpr GUID kConditionRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionAppID{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC

UINT32 v4Value(const base::IP& address) {
  const auto& bytes = address.Bytes();
  return (UINT32{bytes[12]} << 24) | (UINT32{bytes[13]} << 16) | (UINT32{bytes[14]} << 8) | UINT32{bytes[15]};
}

// Zero-fills the condition; each caller then sets the value's type and data.
FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  return c;
}

// Starts at MAX_PATH characters and doubles the buffer whenever the result fills it, since a
// filled buffer may be truncated. A length below the size means the whole path fit.
base::Result<std::wstring> programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A length of 0 means the call failed.
    if (length == 0) return base::Error(CallError("GetModuleFileNameW", ::GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

base::Result<Functions> LoadFunctions() {
  // The library is searched for only in the system directory.
  HMODULE module = ::LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return base::Errorf("killswitch: fwpuclnt.dll: %s", LastErrorText(::GetLastError()));
  Functions fns{};
  struct Entry {
    const char* name;
    bool found;
  };
  // Stores the found address in `slot`, cast to that slot's own pointer type, and records whether
  // it was found.
  const auto look = [module](auto& slot, const char* name) {
    slot = ModuleFunction<std::remove_reference_t<decltype(slot)>>(module, name);
    return Entry{name, slot != nullptr};
  };
  // All ten names are looked up first; the loop below then reports the first missing one in this
  // order.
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

// The code is shown as eight hex digits, so 5 becomes "0x00000005".
std::string CallError(const char* call, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return std::string("killswitch: ") + call + ": " + LastErrorText(code) + " (" + hex + ")";
}

// Matches only when every bit in `set` is set.
void Conditions::Flags(UINT32 set) {
  auto c = condition(kConditionFlags, FWP_MATCH_FLAGS_ALL_SET);
  c.conditionValue.type = FWP_UINT32;
  c.conditionValue.uint32 = set;
  list_.push_back(c);
}

// An IPv4 mask of /8 is 0xFF000000, from ~0 << 24. A length of 0 is handled apart because shifting
// a 32-bit value by 32 is undefined.
void Conditions::Network(const Prefix& prefix) {
  auto c = condition(kConditionRemoteAddress, FWP_MATCH_EQUAL);
  if (prefix.IsV4()) {
    const UINT32 mask = prefix.length == 0 ? 0 : ~UINT32{0} << (32 - prefix.length);
    // Each value sits behind its own unique_ptr, so vector growth does not move it and the
    // condition's pointer stays valid for as long as this object lives.
    v4Masks_.push_back(std::make_unique<FWP_V4_ADDR_AND_MASK>(FWP_V4_ADDR_AND_MASK{v4Value(prefix.address), mask}));
    c.conditionValue.type = FWP_V4_ADDR_MASK;
    c.conditionValue.v4AddrMask = v4Masks_.back().get();
  } else {
    // IPv6 networks pass all 16 bytes with a prefix length instead of a mask.
    auto value = std::make_unique<FWP_V6_ADDR_AND_MASK>();
    std::copy(prefix.address.Bytes().begin(), prefix.address.Bytes().end(), value->addr);
    value->prefixLength = static_cast<UINT8>(prefix.length);
    v6Masks_.push_back(std::move(value));
    c.conditionValue.type = FWP_V6_ADDR_MASK;
    c.conditionValue.v6AddrMask = v6Masks_.back().get();
  }
  list_.push_back(c);
}

void Conditions::Address(const base::IP& address) {
  auto c = condition(kConditionRemoteAddress, FWP_MATCH_EQUAL);
  // An IPv4 address fits inline in the condition; an IPv6 one needs an owned 16-byte copy.
  if (address.IsV4()) {
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = v4Value(address);
  } else {
    auto value = std::make_unique<FWP_BYTE_ARRAY16>();
    std::copy(address.Bytes().begin(), address.Bytes().end(), value->byteArray16);
    v6Addresses_.push_back(std::move(value));
    c.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
    c.conditionValue.byteArray16 = v6Addresses_.back().get();
  }
  list_.push_back(c);
}

void Conditions::Port(std::uint16_t number) {
  auto c = condition(kConditionRemotePort, FWP_MATCH_EQUAL);
  c.conditionValue.type = FWP_UINT16;
  c.conditionValue.uint16 = number;
  list_.push_back(c);
}

// A 64-bit value is held through a pointer, so the LUID is copied into storage this object owns.
void Conditions::LocalInterface(UINT64 luid) {
  numbers_.push_back(std::make_unique<UINT64>(luid));
  auto c = condition(kConditionLocalInterface, FWP_MATCH_EQUAL);
  c.conditionValue.type = FWP_UINT64;
  c.conditionValue.uint64 = numbers_.back().get();
  list_.push_back(c);
}

// The blob is not copied; the caller keeps it alive.
void Conditions::App(FWP_BYTE_BLOB* id) {
  auto c = condition(kConditionAppID, FWP_MATCH_EQUAL);
  c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  c.conditionValue.byteBlob = id;
  list_.push_back(c);
}

// The engine's free call takes the address of the pointer.
void AppIdFree::operator()(FWP_BYTE_BLOB* id) const {
  void* memory = id;
  free(&memory);
}

base::Result<AppId> ProgramAppId(const Functions& fns) {
  auto path = programPath();
  if (!path.ok()) return path.error();
  FWP_BYTE_BLOB* id = nullptr;
  // A success code with no id is still treated as a failure.
  if (const DWORD code = fns.appID(path->c_str(), &id); code != ERROR_SUCCESS || id == nullptr) {
    return base::Error(CallError("FwpmGetAppIdFromFileName0", code));
  }
  return AppId(id, AppIdFree{fns.free});
}

// Any failure to convert the alias, including an unknown adapter, gives no value.
std::optional<UINT64> InterfaceLuid(const std::string& alias) {
  NET_LUID luid{};
  if (::ConvertInterfaceAliasToLuid(Widen(alias).c_str(), &luid) != NO_ERROR) return std::nullopt;
  return luid.Value;
}

Session::Session(const Functions& fns, HANDLE engine, const GUID& sublayer, std::wstring name)
    : fns_(fns), engine_(engine), sublayer_(sublayer), name_(std::move(name)) {}

// Closing on destruction removes the dynamic sublayer and its filters; the error is dropped.
Session::~Session() { (void)Close(); }

base::Result<std::unique_ptr<Session>> Session::Open(const Functions& fns, const GUID& sublayer, UINT16 weight,
                                                     std::wstring name) {
  FWPM_SESSION0 options{};
  options.flags = kSessionDynamic;
  HANDLE engine = nullptr;
  if (const DWORD code = fns.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &options, &engine);
      code != ERROR_SUCCESS) {
    return base::Error(CallError("FwpmEngineOpen0", code));
  }
  // From here on the session closes the engine on every way out.
  std::unique_ptr<Session> session(new Session(fns, engine, sublayer, std::move(name)));
  FWPM_SUBLAYER0 layer{};
  layer.subLayerKey = sublayer;
  // The name points into `name_`, which lives as long as the session.
  layer.displayData.name = session->name_.data();
  layer.weight = weight;
  if (const DWORD code = fns.subLayerAdd(engine, &layer, nullptr); code != ERROR_SUCCESS) {
    return base::Error(CallError("FwpmSubLayerAdd0", code));
  }
  return session;
}

base::Error Session::Begin() {
  if (const DWORD code = fns_.begin(engine_, 0); code != ERROR_SUCCESS) {
    return base::Error(CallError("FwpmTransactionBegin0", code));
  }
  return {};
}

base::Error Session::Commit() {
  if (const DWORD code = fns_.commit(engine_); code != ERROR_SUCCESS) {
    return base::Error(CallError("FwpmTransactionCommit0", code));
  }
  return {};
}

void Session::Abort() { fns_.abort(engine_); }

// Each filter goes into the session's sublayer under the session's name. With no conditions,
// Data() is null and the filter matches everything on the layer.
base::Result<UINT64> Session::Add(const GUID& layer, UINT8 weight, FWP_ACTION_TYPE action,
                                  Conditions& conditions) {
  FWPM_FILTER0 filter{};
  filter.displayData.name = name_.data();
  filter.layerKey = layer;
  filter.subLayerKey = sublayer_;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = weight;
  filter.numFilterConditions = conditions.Count();
  filter.filterCondition = conditions.Data();
  filter.action.type = action;
  UINT64 id = 0;
  if (const DWORD code = fns_.filterAdd(engine_, &filter, nullptr, &id); code != ERROR_SUCCESS) {
    return base::Error(CallError("FwpmFilterAdd0", code));
  }
  return id;
}

base::Error Session::Delete(UINT64 id) {
  if (const DWORD code = fns_.filterDelete(engine_, id); code != ERROR_SUCCESS) {
    return base::Error(CallError("FwpmFilterDeleteById0", code));
  }
  return {};
}

base::Error Session::Close() {
  // Once the handle is null, later calls and the destructor do nothing.
  if (engine_ == nullptr) return {};
  const DWORD code = fns_.engineClose(engine_);
  // The handle is cleared before the result is checked, so a failed close is never attempted
  // twice.
  engine_ = nullptr;
  if (code != ERROR_SUCCESS) return base::Error(CallError("FwpmEngineClose0", code));
  return {};
}

}  // namespace brae::killswitch::wfp
