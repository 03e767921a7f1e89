#include "app/remote.h"

#include <chrono>
#include <mutex>

#include "app/app.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

using nlohmann::ordered_json;

constexpr auto kRefreshPeriod = std::chrono::seconds(300);
constexpr auto kRetryAfterFailedStart = std::chrono::seconds(15);
constexpr const char* kLoopbackMirrorPrefix = "http://127.0.0.1:";

std::string trimTrailingSlashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string encodeRemoteConfig(const remoteConfig& config, const std::string& stored_extra) {
  ordered_json object = ordered_json::object();
  base::PutIfNotEmpty(object, "api", config.api);
  base::PutIfNotEmpty(object, "invite", config.invite);
  if (!config.mirrors.empty()) object["mirrors"] = config.mirrors;
  base::PutIfNotEmpty(object, "notice", config.notice);
  base::PutIfNotEmpty(object, "notice_url", config.noticeURL);
  base::PutIfNotEmpty(object, "notice_level", config.noticeLevel);
  base::PutIfNotEmpty(object, "x", stored_extra);
  if (config.serial != 0) object["serial"] = config.serial;
  return base::EncodeJSON(object);
}

// `x` may carry rescue lines' credentials, so it is kept protected; a value that does not
// open is taken as written, so a file with a plain `x` still reads.
std::string openExtra(const std::string& stored) {
  const auto decoded = base::Base64Decode(stored);
  if (!decoded) return stored;
  const auto opened = platform::Unprotect(*decoded);
  return opened.ok() ? opened.value() : stored;
}

remoteConfig fromDoc(const appconfig::Doc& doc) {
  return {doc.api, doc.invite, doc.mirrors, doc.notice, doc.noticeURL, doc.noticeLevel, doc.extra, doc.serial};
}

std::vector<std::string> candidateMirrors(const remoteConfig& saved, const RemoteSettings& settings) {
  if (!settings.mirrorOverride.empty()) return {settings.mirrorOverride};
  std::vector<std::string> candidates;
  for (const auto* list : {&saved.mirrors, &settings.appconfig.defaultMirrors}) {
    for (const auto& mirror : *list) {
      if (!mirror.empty() && std::find(candidates.begin(), candidates.end(), mirror) == candidates.end()) {
        candidates.push_back(mirror);
      }
    }
  }
  return candidates;
}

}  // namespace

RemoteSettings remoteSettings(const provisioning::Values& provisioning, std::string mirror_override) {
  return {.appconfig = {.keys = {.blobKey = provisioning.blob_key, .trustedKeys = provisioning.trusted_keys},
                        .defaultMirrors = provisioning.mirrors},
          .mirrorOverride = std::move(mirror_override)};
}

std::string remoteConfigPath() { return (base::DataDir() / "config.json").string(); }

remoteConfig loadRemoteConfig(const std::string& path) {
  const auto text = base::ReadFile(path);
  if (!text.ok()) return {};
  const auto config = base::DecodeRecord<remoteConfig>(*text, [](const nlohmann::json& object, remoteConfig& c) {
    return base::FieldReader(object)
        .Text("api", c.api)
        .Text("invite", c.invite)
        .Texts("mirrors", c.mirrors)
        .Text("notice", c.notice)
        .Text("notice_url", c.noticeURL)
        .Text("notice_level", c.noticeLevel)
        .Text("x", c.extra)
        .Int("serial", c.serial)
        .error();
  });
  if (!config.ok() || config->serial < 1) return {};
  remoteConfig loaded = config.value();
  loaded.extra = openExtra(loaded.extra);
  return loaded;
}

void saveRemoteConfig(const std::string& path, const remoteConfig& config) {
  std::string stored_extra;
  if (!config.extra.empty()) {
    const auto sealed = platform::Protect(config.extra);
    if (!sealed.ok()) return;  // never written in the clear
    stored_extra = base::Base64Encode(*sealed);
  }
  [[maybe_unused]] const auto ignored = base::WriteFileAtomic(path, encodeRemoteConfig(config, stored_extra));
}

std::pair<remoteConfig, base::Error> readMirrors(const httpc::Client* client, const std::string& path,
                                                 const RemoteSettings& settings, const base::Context& ctx) {
  const remoteConfig saved = loadRemoteConfig(path);
  const auto doc =
      appconfig::FetchNewer(client, candidateMirrors(saved, settings), saved.serial, settings.appconfig, ctx);
  if (!doc.ok()) return {saved, doc.error()};
  remoteConfig fresh = fromDoc(*doc);
  if (fresh.mirrors.empty() || !settings.mirrorOverride.empty()) fresh.mirrors = saved.mirrors;
  saveRemoteConfig(path, fresh);
  return {fresh, {}};
}

RefreshOutcome refreshRemoteConfig(const std::string& path, const RemoteSettings& settings) {
  auto [config, err] = readMirrors(nullptr, path, settings, base::Context::Background());
  return {std::move(config), !err};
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
  return mirror_flag.starts_with(kLoopbackMirrorPrefix) ? mirror_flag : std::string();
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

std::pair<remoteConfig, bool> readRemote(App& app, const base::Context& ctx) {
  const auto path = remoteConfigPath();
  auto [config, err] = readMirrors(&app.mirrorHTTP, path, app.remote, ctx);
  if (err && base::Is(err, appconfig::ErrNoMirrorRead) && app.eng->tunnelPort() <= 0) {
    std::tie(config, err) = readMirrors(&app.http, path, app.remote, ctx);
  }
  return {std::move(config), !err};
}

void applyRemote(App& app, const remoteConfig& config) {
  setNotice(app, config);
  app.eng->ApplyConfigExtra(config.extra);
  bool pinned = false;
  {
    std::lock_guard lock(app.mu);
    pinned = app.apiPinned;
  }
  if (pinned || !validAPI(config.api)) return;

  const std::string origin = trimTrailingSlashes(std::string(base::TrimSpace(config.api)));
  bool changed = false;
  std::string device, token;
  {
    std::lock_guard lock(app.mu);
    changed = origin != app.api;
    app.api = origin;
    if (!config.invite.empty()) app.invite = config.invite;
    device = app.device;
    token = app.token;
  }
  if (changed) [[maybe_unused]] auto ignored = app.eng->StartReporting(origin, device, token);
}

void watchRemote(App& app, bool startup_failed, const base::Context& ctx) {
  watchRemote(app, startup_failed, ctx, [&ctx](std::chrono::seconds period) { return ctx.WaitFor(period); });
}

void watchRemote(App& app, bool startup_failed, const base::Context& ctx,
                 const std::function<bool(std::chrono::seconds)>& wait) {
  auto period = startup_failed ? std::chrono::seconds(kRetryAfterFailedStart) : kRefreshPeriod;
  while (!wait(period)) {
    period = kRefreshPeriod;
    if (auto [config, fresh] = readRemote(app, ctx); fresh) applyRemote(app, config);
  }
}

}  // namespace brae::app
