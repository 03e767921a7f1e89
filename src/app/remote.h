#pragma once
// The saved remote configuration, refreshing it from the mirrors, and the choice of
// control-plane origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "appconfig/mirrors.h"
#include "base/error.h"
#include "httpc/httpc.h"
#include "provisioning/provisioning.h"

namespace brae::base {
class Context;
}

namespace brae::app {

class App;

// The accepted configuration document without its signature ("config.json").
struct remoteConfig {
  std::string api;
  std::string invite;
  std::vector<std::string> mirrors;
  std::string notice;
  std::string noticeURL;
  std::string noticeLevel;
  std::string extra;  // "x"
  std::int64_t serial = 0;

  friend bool operator==(const remoteConfig&, const remoteConfig&) = default;
};

// The reading side of the remote configuration: keys, built-in mirrors, the mirror override.
struct RemoteSettings {
  appconfig::Settings appconfig;
  std::string mirrorOverride;  // only this mirror is asked when set
};
RemoteSettings remoteSettings(const provisioning::Values& provisioning, std::string mirror_override);

std::string remoteConfigPath();
// The saved configuration; empty when missing, unreadable, not JSON or older than serial 1.
remoteConfig loadRemoteConfig(const std::string& path);
// Writes the configuration with `x` protected for this user; failures leave the old file.
void saveRemoteConfig(const std::string& path, const remoteConfig& config);

// Fetches a document at least as new as the saved one and saves it. On error the saved
// configuration comes back with the error. `client` may be null (a 4 s client is used).
std::pair<remoteConfig, base::Error> readMirrors(const httpc::Client* client, const std::string& path,
                                                 const RemoteSettings& settings, const base::Context& ctx);

struct RefreshOutcome {
  remoteConfig config;
  bool fresh = false;  // a document was fetched from the mirrors
};
RefreshOutcome refreshRemoteConfig(const std::string& path, const RemoteSettings& settings);

struct ControlPlaneChoice {
  std::string origin;
  std::string invite;
};
ControlPlaneChoice controlPlane(const std::string& api_flag, const remoteConfig& config,
                                const provisioning::Values& provisioning);

// The mirror flag's value when it names a mirror on this machine, else empty.
std::string mirrorOverride(const std::string& mirror_flag);

// True when the text, trimmed, parses as an https URL with a host.
bool validAPI(const std::string& text);

// Copies the configuration's broadcast into the record (an empty one withdraws it).
void setNotice(App& app, const remoteConfig& config);

// One periodic round: the mirror client first, then once through the control-plane client
// when no mirror could be read and no tunnel is up. True when a fresh configuration came.
std::pair<remoteConfig, bool> readRemote(App& app, const base::Context& ctx);
// Takes a fresh configuration into the record: broadcast, extra document, and the origin
// unless the command line pinned one.
void applyRemote(App& app, const remoteConfig& config);

// Refreshes the configuration every 300 s (the first wait 15 s after a failed start-up
// refresh) until `ctx` ends.
void watchRemote(App& app, bool startup_failed, const base::Context& ctx);
// The same loop with its waits made by `wait`, which returns true when the loop is to end.
void watchRemote(App& app, bool startup_failed, const base::Context& ctx,
                 const std::function<bool(std::chrono::seconds)>& wait);

}  // namespace brae::app
