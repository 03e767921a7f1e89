#pragma once
// The system proxy setting that carries traffic when the tunnel adapter cannot be opened. The
// user's own values are saved in a backup file before they are overwritten, given back when
// the tunnel stops, and repaired at the next start if the process ended without giving them
// back. Values are given back only while the live setting is still the one this program wrote.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy_settings.h"

namespace brae::app {

using platform::winProxyKey;

// The user's values as found; an absent text means the value did not exist (it is deleted on
// restore), which is not the same as an empty one.
struct winProxy {
  std::uint32_t Enable = 0;
  std::optional<std::string> Server;
  std::optional<std::string> Override;
  bool operator==(const winProxy&) const = default;
};

// The backup file's content.
struct winProxyRecord {
  winProxy Before;
  int Port = 0;  // the entry port this program wrote into ProxyServer
  // Set while the setting is being changed (taken or given back). A backup found in this state
  // means the process ended half-way: the live values are a mix, and only the user's are right.
  bool Writing = false;
};

winProxy readWinProxy(winProxyKey& key);
// The backup when it parses and names a port above 0.
std::optional<winProxyRecord> loadWinProxy(const std::filesystem::path& path);
// Writes the backup; failures are ignored.
void storeWinProxy(const std::filesystem::path& path, const winProxy& before, int port, bool writing = false);
// Saves the user's values (those of an earlier backup when there is one) and points the
// setting at 127.0.0.1:port.
base::Error takeWinProxy(winProxyKey& key, const std::filesystem::path& path, int port,
                         const std::string& override_text);
// Restores the saved values if the setting is still ours (or was left half-written) and then
// removes the backup; false when there was no valid backup.
bool giveBackWinProxy(winProxyKey& key, const std::filesystem::path& path);
// Writes a text value, or deletes the value when it is absent.
base::Error putWinProxyString(winProxyKey& key, const std::string& name, const std::optional<std::string>& value);

// "proxy-before.json" in the data directory.
std::filesystem::path winProxyPath();

// Where the setting lives; tests give an in-memory key and a backup path of their own.
struct ProxyBackend {
  std::function<base::Result<std::unique_ptr<winProxyKey>>()> openKey;
  std::function<void()> refresh;  // tells running programs that the setting changed
  std::filesystem::path backupPath;
};
// The user's real setting: the registry on Windows, GNOME's settings on Linux.
ProxyBackend platformProxyBackend();

class SystemProxy {
 public:
  explicit SystemProxy(ProxyBackend backend) : backend_(std::move(backend)) {}

  // A port above 0 points the system proxy at the entry on that port, with the active bypass
  // list; 0 or less gives the user's setting back.
  base::Error setSystemProxy(int port);
  // Start-up repair of a setting that an earlier run left pointed at itself.
  void recoverSystemProxy();

  // The bypass list of the system-proxy route; callers give and get copies.
  void setActiveBypass(std::vector<std::string> list);
  std::vector<std::string> currentBypass() const;

 private:
  const ProxyBackend backend_;
  mutable std::mutex bypassMu_;
  std::vector<std::string> activeBypass_;  // guarded by bypassMu_
};

// recoverSystemProxy on the user's real setting.
void recoverSystemProxy();

}  // namespace brae::app
