#include "app/sysproxy.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

#include "app/bypass.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace brae::app {
namespace {

constexpr const char* kEnable = "ProxyEnable";
constexpr const char* kServer = "ProxyServer";
constexpr const char* kOverride = "ProxyOverride";

std::string ourServer(int port) { return base::Sprintf("socks=127.0.0.1:%d", port); }

std::optional<std::string> readText(winProxyKey& key, const std::string& name) {
  auto value = key.GetStringValue(name);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// A text member: absent when missing or null; nullopt-of-nullopt when of another type.
std::optional<std::optional<std::string>> textMember(const nlohmann::json& object, std::string_view name) {
  const auto* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return std::nullopt;
  return std::optional<std::string>(member->get<std::string>());
}

// A whole number in [0, max]: 0 when missing or null; nullopt when of another type or range.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, std::string_view name, std::int64_t max) {
  const auto* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return 0;
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (!member->is_number_integer()) return std::nullopt;
  const auto value = member->get<std::int64_t>();
  if (value < 0 || value > max) return std::nullopt;
  return value;
}

}  // namespace

winProxy readWinProxy(winProxyKey& key) {
  winProxy values;
  if (const auto enable = key.GetIntegerValue(kEnable); enable.ok()) values.Enable = static_cast<std::uint32_t>(*enable);
  values.Server = readText(key, kServer);
  values.Override = readText(key, kOverride);
  return values;
}

std::optional<winProxyRecord> loadWinProxy(const std::filesystem::path& path) {
  const auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  const auto record = base::DecodeJSONObject(*text);
  if (!record) return std::nullopt;
  winProxyRecord loaded;
  if (const auto* before = base::FindMember(*record, "before"); before != nullptr && !before->is_null()) {
    if (!before->is_object()) return std::nullopt;
    const auto enable = integerMember(*before, "enable", std::numeric_limits<std::uint32_t>::max());
    const auto server = textMember(*before, "server");
    const auto override_text = textMember(*before, "override");
    if (!enable || !server || !override_text) return std::nullopt;
    loaded.Before = {static_cast<std::uint32_t>(*enable), *server, *override_text};
  }
  const auto port = integerMember(*record, "port", std::numeric_limits<int>::max());
  if (!port || *port <= 0) return std::nullopt;
  loaded.Port = static_cast<int>(*port);
  if (const auto* writing = base::FindMember(*record, "writing"); writing != nullptr && !writing->is_null()) {
    if (!writing->is_boolean()) return std::nullopt;
    loaded.Writing = writing->get<bool>();
  }
  return loaded;
}

void storeWinProxy(const std::filesystem::path& path, const winProxy& before, int port, bool writing) {
  nlohmann::ordered_json saved = {{"enable", before.Enable}};
  if (before.Server) saved["server"] = *before.Server;
  if (before.Override) saved["override"] = *before.Override;
  nlohmann::ordered_json record = {{"before", saved}, {"port", port}};
  // Only while changing, so that a settled backup keeps its usual form.
  if (writing) record["writing"] = true;
  [[maybe_unused]] const auto ignored = base::WriteFileAtomic(path, base::EncodeJSON(record));
}

base::Error takeWinProxy(winProxyKey& key, const std::filesystem::path& path, int port,
                         const std::string& override_text) {
  // An earlier backup that was never given back holds the user's values; the live ones may
  // be our own by now.
  const auto earlier = loadWinProxy(path);
  const winProxy before = earlier ? earlier->Before : readWinProxy(key);
  // Several writes, none of them atomic with the others (on Linux even one value is several):
  // a process that ends among them must leave a backup that says so.
  storeWinProxy(path, before, port, true);
  if (auto err = key.SetDWordValue(kEnable, 1)) return err;
  if (auto err = key.SetStringValue(kServer, ourServer(port))) return err;
  [[maybe_unused]] const auto ignored = key.SetStringValue(kOverride, override_text);
  storeWinProxy(path, before, port);
  return {};
}

bool giveBackWinProxy(winProxyKey& key, const std::filesystem::path& path) {
  const auto backup = loadWinProxy(path);
  std::error_code ignored;
  if (!backup) {
    std::filesystem::remove(path, ignored);
    return false;
  }
  if (!backup->Writing) {
    const winProxy live = readWinProxy(key);
    // Switched off by the user or another program meanwhile, or pointed somewhere else:
    // theirs now.
    if (live.Enable == 0 || !live.Server || *live.Server != ourServer(backup->Port)) {
      std::filesystem::remove(path, ignored);
      return true;
    }
  }
  // The backup goes only once every value is back, so that an end half-way is repaired too.
  storeWinProxy(path, backup->Before, backup->Port, true);
  [[maybe_unused]] const auto enable_err = key.SetDWordValue(kEnable, backup->Before.Enable);
  [[maybe_unused]] const auto server_err = putWinProxyString(key, kServer, backup->Before.Server);
  [[maybe_unused]] const auto override_err = putWinProxyString(key, kOverride, backup->Before.Override);
  std::filesystem::remove(path, ignored);
  return true;
}

base::Error putWinProxyString(winProxyKey& key, const std::string& name, const std::optional<std::string>& value) {
  return value ? key.SetStringValue(name, *value) : key.DeleteValue(name);
}

std::filesystem::path winProxyPath() { return base::DataDir() / "proxy-before.json"; }

ProxyBackend platformProxyBackend() {
  return {platform::OpenProxyKey, platform::RefreshProxySettings, winProxyPath()};
}

base::Error SystemProxy::setSystemProxy(int port) {
  auto key = backend_.openKey();
  if (!key.ok()) return key.error();
  base::Error result;
  if (port > 0) {
    result = takeWinProxy(**key, backend_.backupPath, port, proxyOverride(currentBypass()));
  } else if (!giveBackWinProxy(**key, backend_.backupPath)) {
    result = (*key)->SetDWordValue(kEnable, 0);
  }
  backend_.refresh();
  return result;
}

void SystemProxy::recoverSystemProxy() {
  std::error_code error;
  if (!std::filesystem::exists(backend_.backupPath, error)) return;
  auto key = backend_.openKey();
  if (!key.ok()) return;
  if (giveBackWinProxy(**key, backend_.backupPath)) backend_.refresh();
}

void SystemProxy::setActiveBypass(std::vector<std::string> list) {
  std::lock_guard lock(bypassMu_);
  activeBypass_ = std::move(list);
}

std::vector<std::string> SystemProxy::currentBypass() const {
  std::lock_guard lock(bypassMu_);
  return activeBypass_;
}

void recoverSystemProxy() { SystemProxy(platformProxyBackend()).recoverSystemProxy(); }

}  // namespace brae::app
