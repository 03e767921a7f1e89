#include <windows.h>
#include <wininet.h>

#include <vector>

#include "base/format.h"
#include "platform/proxy_settings.h"
#include "platform/windows/win_util.h"

namespace brae::platform {
namespace {

using win::LastErrorText;
using win::Narrow;
using win::Widen;

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

base::Error RegistryError(const char* step, const std::string& name, LSTATUS status) {
  return base::Errorf("platform: registry %s %q: %s", step, name, LastErrorText(static_cast<DWORD>(status)));
}

class RegistryKey final : public winProxyKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() override { ::RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  base::Result<std::uint64_t> GetIntegerValue(const std::string& name) override {
    DWORD type = 0;
    std::uint64_t value = 0;
    DWORD size = sizeof(value);
    const LSTATUS status =
        ::RegQueryValueExW(key_, Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (status != ERROR_SUCCESS) return RegistryError("read", name, status);
    if (type == REG_DWORD && size == sizeof(DWORD)) return value & 0xFFFFFFFFu;
    if (type == REG_QWORD && size == sizeof(std::uint64_t)) return value;
    return base::Errorf("platform: registry value %q is not an integer", name);
  }

  base::Result<std::string> GetStringValue(const std::string& name) override {
    const std::wstring wide_name = Widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(key_, wide_name.c_str(), nullptr, &type, nullptr, &size);
    while (true) {
      if (status != ERROR_SUCCESS) return RegistryError("read", name, status);
      if (type != REG_SZ && type != REG_EXPAND_SZ) return base::Errorf("platform: registry value %q is not a string", name);
      std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      status = ::RegQueryValueExW(key_, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got);
      if (status == ERROR_MORE_DATA) {
        size = got;  // it grew meanwhile
        continue;
      }
      if (status != ERROR_SUCCESS) return RegistryError("read", name, status);
      std::wstring text(buffer.data(), got / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return Narrow(text);
    }
  }

  base::Error SetDWordValue(const std::string& name, std::uint32_t value) override {
    const DWORD data = value;
    const LSTATUS status = ::RegSetValueExW(key_, Widen(name).c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&data), sizeof(data));
    return status == ERROR_SUCCESS ? base::Error() : RegistryError("write", name, status);
  }

  base::Error SetStringValue(const std::string& name, const std::string& value) override {
    const std::wstring data = Widen(value);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        ::RegSetValueExW(key_, Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    return status == ERROR_SUCCESS ? base::Error() : RegistryError("write", name, status);
  }

  base::Error DeleteValue(const std::string& name) override {
    const LSTATUS status = ::RegDeleteValueW(key_, Widen(name).c_str());
    return status == ERROR_SUCCESS ? base::Error() : RegistryError("delete", name, status);
  }

 private:
  HKEY key_;
};

struct ModuleFree {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};

}  // namespace

base::Result<std::unique_ptr<winProxyKey>> OpenUserRegistryKey(const std::string& subkey) {
  HKEY key = nullptr;
  const LSTATUS status =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, Widen(subkey).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return RegistryError("open", subkey, status);
  std::unique_ptr<winProxyKey> opened = std::make_unique<RegistryKey>(key);
  return opened;
}

base::Result<std::unique_ptr<winProxyKey>> OpenProxyKey() { return OpenUserRegistryKey(kInternetSettings); }

void RefreshProxySettings() {
  using SetOption = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
  using Open = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
  using Close = BOOL(WINAPI*)(HINTERNET);
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree> wininet(
      ::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!wininet) return;
  const auto set_option = win::ModuleFunction<SetOption>(wininet.get(), "InternetSetOptionW");
  if (set_option == nullptr) return;
  set_option(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  // A refresh without an Internet handle is refused, so one is opened for it.
  const auto open = win::ModuleFunction<Open>(wininet.get(), "InternetOpenW");
  const auto close = win::ModuleFunction<Close>(wininet.get(), "InternetCloseHandle");
  if (open == nullptr || close == nullptr) return;
  HINTERNET internet = open(L"Brae", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (internet == nullptr) return;
  set_option(internet, INTERNET_OPTION_REFRESH, nullptr, 0);
  close(internet);
}

}  // namespace brae::platform
