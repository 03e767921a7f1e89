#pragma once
// The Windows Filtering Platform as the kill switch and the DNS guard use it: the engine's calls
// loaded at run time, filter conditions, and a dynamic session with its own sublayer.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmu.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "killswitch/plan.h"

namespace brae::killswitch::wfp {

// MinGW's headers declare the calls and types but not these identifiers; the values are the
// system's published ones.
inline constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};

inline constexpr UINT8 kBlockWeight = 0;
inline constexpr UINT8 kPermitWeight = 15;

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
base::Result<Functions> LoadFunctions();

// "killswitch: <call>: <the system's text> (0x...)".
std::string CallError(const char* call, DWORD code);

// The conditions of one filter and the values they point at, kept alive together.
class Conditions {
 public:
  void Flags(UINT32 set);
  void Network(const Prefix& prefix);
  void Address(const base::IP& address);
  void Port(std::uint16_t number);
  void LocalInterface(UINT64 luid);
  // `id` must outlive the filter's addition.
  void App(FWP_BYTE_BLOB* id);

  UINT32 Count() const { return static_cast<UINT32>(list_.size()); }
  // For the filter that takes them (the engine only reads them).
  FWPM_FILTER_CONDITION0* Data() { return list_.empty() ? nullptr : list_.data(); }

 private:
  std::vector<FWPM_FILTER_CONDITION0> list_;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> v4Masks_;
  std::vector<std::unique_ptr<FWP_V6_ADDR_AND_MASK>> v6Masks_;
  std::vector<std::unique_ptr<FWP_BYTE_ARRAY16>> v6Addresses_;
  std::vector<std::unique_ptr<UINT64>> numbers_;
};

// An application id from the engine, given back to it when dropped.
struct AppIdFree {
  FreeFn free = nullptr;
  void operator()(FWP_BYTE_BLOB* id) const;
};
using AppId = std::unique_ptr<FWP_BYTE_BLOB, AppIdFree>;

// The id of the running program's own file.
base::Result<AppId> ProgramAppId(const Functions& fns);

// The LUID of the adapter with this alias; none when there is no such adapter.
std::optional<UINT64> InterfaceLuid(const std::string& alias);

// A dynamic session of the engine with one sublayer of its own. Closing the session (or
// dropping it, or the process ending) removes the sublayer and every filter at once.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> Open(const Functions& fns, const GUID& sublayer, UINT16 weight,
                                                     std::wstring name);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Error Begin();
  base::Error Commit();
  void Abort();
  // Adds a filter to the session's sublayer and returns its id.
  base::Result<UINT64> Add(const GUID& layer, UINT8 weight, FWP_ACTION_TYPE action, Conditions& conditions);
  base::Error Delete(UINT64 id);
  // Harmless when already closed.
  base::Error Close();

 private:
  Session(const Functions& fns, HANDLE engine, const GUID& sublayer, std::wstring name);

  const Functions fns_;
  HANDLE engine_;
  const GUID sublayer_;
  std::wstring name_;
};

}  // namespace brae::killswitch::wfp
