#pragma once
// Small helpers shared by the Windows back end.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace brae::platform::win {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's text for an error code, "error N" when it has none.
std::string LastErrorText(DWORD code);

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// A function of a loaded module as the pointer type the caller declares.
template <typename Function>
Function ModuleFunction(HMODULE module, const char* name) {
  // Through the generic function type, which converts to any other without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace brae::platform::win
