#include "app/state.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/account.h"
#include "app/app.h"
#include "app/killswitch.h"
#include "app/lines.h"
#include "app/tunnel.h"
#include "base/json.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

using nlohmann::json;

// The integer part of a numeric member; 0 when it is missing or no number.
std::int64_t integerPart(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  const double value = std::trunc(found->get<double>());
  if (!std::isfinite(value) || std::fabs(value) > 9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

std::string stringOf(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string headline(std::string_view state, std::string_view place) {
  if (state == "failed") return "连接失败";
  if (state == "connected") return place.empty() ? "已连接" : "已连接 · " + std::string(place);
  if (state == "switching") return "正在切换…";
  if (state == "connecting") return "正在连接…";
  return "未连接";
}

json stateDocument(App& app) {
  const std::string status_text = app.eng->Status();
  const std::string traffic_text = app.eng->Traffic();
  const std::string account_text = app.eng->Account();

  std::string email, note, notice, notice_url, notice_level, line, kind, server_account;
  int proxy = 0;
  std::optional<json> order;
  Clock::time_point since{};
  bool signed_in = false;
  {
    std::lock_guard lock(app.mu);
    email = app.email;
    note = app.note;
    proxy = app.proxy;
    notice = app.notice;
    notice_url = app.noticeURL;
    notice_level = app.noticeLevel;
    order = app.order;
    line = app.line;
    since = app.since;
    kind = app.kind;
    signed_in = !app.token.empty();
    server_account = app.serverAccount;
  }
  refreshIfStale(app);
  const KillSwitchView kill_switch = killSwitchView(app);

  json status = base::DecodeJSONObject(status_text).value_or(json::object());
  auto traffic = base::DecodeJSONObject(traffic_text);

  std::string state = stringOf(status, "state");
  const std::string node = stringOf(status, "node");
  const std::string reason = stringOf(status, "reason");
  if (app.connecting.load()) {
    state = "connecting";
    status["state"] = state;
  }
  const std::string node_place = place(app, node);
  status["reason"] = friendly(reason);
  status["headline"] = headline(state, node_place);
  status["place"] = node_place;
  status["latency_ms"] = integerPart(status, "tcp_connect_ms") +
                         integerPart(status, "tls_handshake_ms") + integerPart(status, "first_byte_ms");

  if (!line.empty()) {
    bool in_fleet = false;
    for (const auto& spec : app.eng->fleetSnapshot()) in_fleet = in_fleet || spec.id == line;
    if (!in_fleet) line.clear();
  }
  std::int64_t seconds = 0;
  if (state == "connected" && since != Clock::time_point{}) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(app.now() - since).count();
  }

  return json{
      {"status", std::move(status)},
      {"traffic", traffic ? std::move(*traffic) : json(nullptr)},
      {"account", mergedAccount(account_text, server_account)},
      {"email", email},
      {"signed_in", signed_in},
      {"can_log_out", kind == "login"},
      {"proxy_port", proxy},
      {"order", order ? std::move(*order) : json(nullptr)},
      {"message", note},
      {"line", line},
      {"lines", lineList(app)},
      {"seconds", seconds},
      {"invite_base", app.inviteBase()},
      {"kill_switch", json{{"on", kill_switch.on}, {"active", kill_switch.active}, {"error", kill_switch.error}}},
      {"platform", std::string(platform::Name())},
      {"notice", notice},
      {"notice_url", notice_url},
      {"notice_level", notice_level},
  };
}

}  // namespace brae::app
