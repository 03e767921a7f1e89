#include <windows.h>

#include <memory>
#include <type_traits>

#include "base/format.h"
#include "tunfwd/device.h"
#include "tunfwd/stack.h"

namespace brae::tunfwd {
namespace {

// The functions of wintun.dll the adapter needs.
constexpr const char* kWintunExports[] = {"WintunCreateAdapter", "WintunCloseAdapter", "WintunStartSession",
                                          "WintunEndSession",    "WintunReceivePacket", "WintunSendPacket"};

struct LibraryFree {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFree>;

}  // namespace

base::Result<std::unique_ptr<Device>> CreateDevice(const DeviceSettings& /*settings*/) {
  // Only from the program's own folder or System32, never from the working directory.
  const Library wintun(LoadLibraryExW(L"wintun.dll", nullptr,
                                      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!wintun) return base::Errorf("tunfwd: load wintun.dll: error %d", static_cast<int>(GetLastError()));
  for (const char* name : kWintunExports) {
    if (GetProcAddress(wintun.get(), name) == nullptr) return base::Errorf("tunfwd: wintun.dll has no %s", name);
  }
  return base::Error("tunfwd: the Wintun adapter is not supported by this build yet");
}

base::Result<std::unique_ptr<Stack>> CreateStack(Device& /*device*/, const StackSettings& /*settings*/) {
  return base::Error("tunfwd: the user-space stack is not supported by this build yet");
}

}  // namespace brae::tunfwd
