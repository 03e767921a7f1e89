#include <windows.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/startup_registry.h"
#include "platform/windows/win_util.h"

namespace brae::platform {
namespace {

using win::LastErrorText;
using win::Narrow;
using win::Widen;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* kValue = L"Brae";

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  LSTATUS open(const wchar_t* subkey, REGSAM access) {
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, access, &key_);
  }
  LSTATUS create(const wchar_t* subkey) {
    return ::RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr);
  }
  // The raw bytes and type of a value.
  std::optional<std::pair<DWORD, std::vector<BYTE>>> read(const wchar_t* name) const {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
      data.resize(size);
      status = ::RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size);
      if (status == ERROR_SUCCESS) {
        data.resize(size);
        return std::make_pair(type, std::move(data));
      }
    }
    return std::nullopt;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

base::Error RegistryError(const char* step, LSTATUS status) {
  return base::Errorf("platform: registry %s Run \"Brae\": %s", step, LastErrorText(static_cast<DWORD>(status)));
}

class UserStartup final : public startupRegistry {
 public:
  std::optional<std::string> runCommand() override {
    Key key;
    if (key.open(kRunKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
    const auto value = key.read(kValue);
    if (!value || (value->first != REG_SZ && value->first != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring text(value->second.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value->second.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return Narrow(text);
  }

  std::optional<std::string> approvedMarker() override {
    Key key;
    if (key.open(kApprovedKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
    const auto value = key.read(kValue);
    if (!value) return std::nullopt;
    return std::string(value->second.begin(), value->second.end());
  }

  base::Error writeRunCommand(const std::string& command) override {
    Key key;
    if (const LSTATUS status = key.create(kRunKey); status != ERROR_SUCCESS) return RegistryError("open", status);
    const std::wstring data = Widen(command);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        ::RegSetValueExW(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    return status == ERROR_SUCCESS ? base::Error() : RegistryError("write", status);
  }

  base::Error deleteRunCommand() override {
    Key key;
    LSTATUS status = key.open(kRunKey, KEY_SET_VALUE);
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) return RegistryError("open", status);
    status = ::RegDeleteValueW(key.get(), kValue);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    return RegistryError("delete", status);
  }

  void deleteApprovedMarker() override {
    Key key;
    if (key.open(kApprovedKey, KEY_SET_VALUE) == ERROR_SUCCESS) ::RegDeleteValueW(key.get(), kValue);
  }
};

}  // namespace

std::shared_ptr<startupRegistry> OpenStartupRegistry() { return std::make_shared<UserStartup>(); }

std::string ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace brae::platform
