#include "app/account.h"

#include <array>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/json.h"

namespace brae::app {
namespace {

constexpr auto kAccountMaxAge = std::chrono::seconds(15);

constexpr std::array<std::string_view, 18> kAccountKeys{
    "subscription", "blocked",  "period_end", "used_bytes",   "quota_bytes",  "over_quota",
    "throttle_mbps", "choose_line", "plan",   "devices",      "name",         "guest",
    "email",        "invite_code", "invited", "rebate_cents", "email_verify", "email_bonus"};

}  // namespace

nlohmann::json mergedAccount(std::string_view client_account, std::string_view server_account) {
  nlohmann::json merged = base::DecodeJSONObject(client_account).value_or(nlohmann::json::object());
  const auto server = base::DecodeJSONObject(server_account);
  if (!server) return merged;
  for (const auto key : kAccountKeys) {
    if (const auto found = server->find(key); found != server->end()) merged[std::string(key)] = *found;
  }
  return merged;
}

// Control-plane requests are not built yet; the account view stays the client's.
void refreshAccount(App& /*app*/) {}

void refreshIfStale(App& app) {
  bool stale = false;
  {
    std::lock_guard lock(app.mu);
    stale = !app.token.empty() && app.now() - app.accountAt > kAccountMaxAge;
  }
  bool expected = false;
  if (!stale || !app.refreshing.compare_exchange_strong(expected, true)) return;
  app.startTask([&app](const base::Context&) {
    refreshAccount(app);
    app.refreshing.store(false);
  });
}

}  // namespace brae::app
