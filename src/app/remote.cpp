#include "app/remote.h"

#include <chrono>
#include <mutex>

#include "app/app.h"
#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url.h"

namespace brae::app {
namespace {

constexpr auto kRefreshPeriod = std::chrono::seconds(300);
constexpr auto kRetryAfterFailedStart = std::chrono::seconds(15);

std::string trimTrailingSlashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// Fetching from the mirrors is not built yet: no round brings a fresh document.
bool readRemote(App& /*app*/) { return false; }

}  // namespace

std::string remoteConfigPath() { return (base::DataDir() / "config.json").string(); }

// The mirrors are not read yet: the program starts as with no saved file and no mirror answer.
RefreshOutcome refreshRemoteConfig(const std::string& /*path*/,
                                   const std::string& /*mirror_override*/) {
  return {};
}

ControlPlaneChoice controlPlane(const std::string& api_flag, const remoteConfig& config,
                                const provisioning::Values& provisioning) {
  if (const auto pinned = base::TrimSpace(api_flag); !pinned.empty()) {
    return {trimTrailingSlashes(std::string(pinned)), provisioning.invite};
  }
  if (!validAPI(config.api)) return {provisioning.api, provisioning.invite};
  return {trimTrailingSlashes(config.api), config.invite.empty() ? provisioning.invite : config.invite};
}

std::string mirrorOverride(const std::string& mirror_flag) {
  return mirror_flag.starts_with("http://127.0.0.1:") ? mirror_flag : std::string();
}

bool validAPI(const std::string& text) {
  const auto url = base::ParseURL(base::TrimSpace(text));
  return url.ok() && url->scheme == "https" && !url->host.empty();
}

void setNotice(App& app, const remoteConfig& config) {
  std::lock_guard lock(app.mu);
  app.notice = config.notice;
  app.noticeURL = config.noticeURL;
  app.noticeLevel = config.noticeLevel;
}

void watchRemote(App& app, bool startup_failed, const base::Context& ctx) {
  auto wait = startup_failed ? std::chrono::seconds(kRetryAfterFailedStart) : kRefreshPeriod;
  while (!ctx.WaitFor(wait)) {
    wait = kRefreshPeriod;
    readRemote(app);
  }
}

}  // namespace brae::app
