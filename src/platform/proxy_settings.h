#pragma once
// The per-user system proxy setting as three named values (the shape of the Windows Internet
// Settings key), so that the logic that saves and restores it runs against any store:
//   "ProxyEnable"   integer: 0 off, 1 on (Linux: GNOME's mode, 0 none, 1 manual, 2 auto)
//   "ProxyServer"   text: "socks=127.0.0.1:1080", or "http=host:port;https=host:port;..."
//   "ProxyOverride" text: hosts that bypass the proxy, separated by ";"

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace brae::platform {

class winProxyKey {
 public:
  virtual ~winProxyKey() = default;
  // An error when the value is missing or of another kind.
  virtual base::Result<std::uint64_t> GetIntegerValue(const std::string& name) = 0;
  virtual base::Result<std::string> GetStringValue(const std::string& name) = 0;
  virtual base::Error SetDWordValue(const std::string& name, std::uint32_t value) = 0;
  virtual base::Error SetStringValue(const std::string& name, const std::string& value) = 0;
  virtual base::Error DeleteValue(const std::string& name) = 0;
};

// The current user's proxy setting: on Windows the Internet Settings key of HKEY_CURRENT_USER;
// on Linux GNOME's proxy settings through `gsettings`.
base::Result<std::unique_ptr<winProxyKey>> OpenProxyKey();

// Tells running programs that the proxy setting changed (Windows); nothing elsewhere, where
// the settings service tells them itself.
void RefreshProxySettings();

#ifdef _WIN32
// A key under HKEY_CURRENT_USER opened for query and set access, for tests on a scratch key.
base::Result<std::unique_ptr<winProxyKey>> OpenUserRegistryKey(const std::string& subkey);
#endif

}  // namespace brae::platform
