#pragma once
// The saved remote configuration and the choice of control-plane origin.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
};

std::string remoteConfigPath();

struct RefreshOutcome {
  remoteConfig config;
  bool fresh = false;  // a newer document was fetched from the mirrors
};
// Reads the configuration from the mirrors (only `mirror_override` when it is set), saving a
// newer one at `path`; falls back to the saved file.
RefreshOutcome refreshRemoteConfig(const std::string& path, const std::string& mirror_override);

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

// Refreshes the configuration every 300 s (the first wait 15 s after a failed start-up
// refresh) until `ctx` ends.
void watchRemote(App& app, bool startup_failed, const base::Context& ctx);

}  // namespace brae::app
