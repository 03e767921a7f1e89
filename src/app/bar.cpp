#include "app/bar.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "app/account.h"
#include "app/app.h"
#include "app/killswitch.h"
#include "app/lines.h"
#include "app/tunnel.h"
#include "app/window.h"
#include "base/json.h"
#include "base/log.h"
#include "policy/policy.h"

namespace brae::app {
namespace {

using nlohmann::json;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;

__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return length < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

std::string textOf(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t integerOf(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  return found->is_number_float() ? static_cast<std::int64_t>(found->get<double>()) : found->get<std::int64_t>();
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string planLabel(const std::string& subscription, const json& account) {
  if (subscription == "trialing") return "试用中";
  if (subscription == "grace") return "宽限期";
  if (subscription == "active") {
    const std::string plan = textOf(account, "plan");
    if (startsWith(plan, "platinum")) return "铂金会员";
    if (startsWith(plan, "bronze")) return "青铜会员";
    return "会员";
  }
  return "";
}

}  // namespace

std::pair<std::int64_t, std::int64_t> meter::read(std::chrono::steady_clock::time_point now,
                                                  std::int64_t up_total, std::int64_t down_total) {
  if (at == std::chrono::steady_clock::time_point{}) {
    at = now;
    up = up_total;
    down = down_total;
    return {0, 0};
  }
  if (now - at < std::chrono::milliseconds(500)) return {upRate, downRate};
  const double seconds = std::chrono::duration<double>(now - at).count();
  // A counter that went back (a new listener) gives 0, not a negative rate.
  const auto rate = [seconds](std::int64_t before, std::int64_t after) {
    return after > before ? static_cast<std::int64_t>(static_cast<double>(after - before) / seconds) : 0;
  };
  upRate = rate(up, up_total);
  downRate = rate(down, down_total);
  at = now;
  up = up_total;
  down = down_total;
  return {upRate, downRate};
}

std::string speedText(std::int64_t rate) {
  rate = std::max<std::int64_t>(rate, 0);
  if (rate < kKiB) return printed("%lldB/s", static_cast<long long>(rate));
  const std::int64_t kilo = (rate + 512) / kKiB;
  if (kilo < 1000) return printed("%lldKB/s", static_cast<long long>(kilo));
  double value = static_cast<double>(rate) / static_cast<double>(kMiB);
  const char* unit = "MB/s";
  if (value >= 999.5) {
    value = static_cast<double>(rate) / static_cast<double>(kGiB);
    unit = "GB/s";
  }
  return value < 99.95 ? printed("%.1f%s", value, unit) : printed("%.0f%s", value, unit);
}

std::string bytesText(std::int64_t bytes) {
  if (bytes < kKiB) return printed("%lld B", static_cast<long long>(bytes));
  const auto value = static_cast<double>(bytes);
  if (bytes < kMiB) return printed("%.1f KB", value / static_cast<double>(kKiB));
  if (bytes >= kGiB) return printed("%.2f GB", value / static_cast<double>(kGiB));
  return printed("%.1f MB", value / static_cast<double>(kMiB));
}

std::string sessionText(std::int64_t latency_ms, std::int64_t seconds, std::int64_t bytes) {
  std::string text;
  if (latency_ms > 0) text = printed("延迟 %lld ms", static_cast<long long>(latency_ms)) + " · ";
  const long long total = std::max<std::int64_t>(seconds, 0);
  text += printed("时长 %02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  if (bytes > 0) text += " · 流量 " + bytesText(bytes);
  return text;
}

std::string planText(bool signed_in, const json& account, WallClock::time_point now) {
  if (!signed_in) return "未登录";
  const std::string subscription = textOf(account, "subscription");
  if (subscription == "suspended") return "已停用";
  const auto blocked = account.find("blocked");
  if ((blocked != account.end() && blocked->is_boolean() && blocked->get<bool>()) || subscription == "expired") {
    return "已到期";
  }
  const std::string label = planLabel(subscription, account);
  if (label.empty()) return "同步中";
  const std::string period_end = textOf(account, "period_end");
  if (period_end.empty()) return label;
  const auto end = policy::Time::Parse(period_end);
  if (!end.ok()) return label;
  const auto end_time = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(end->unix_seconds) + std::chrono::nanoseconds(end->nanos)));
  if (end_time > now) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(end_time - now).count();
    if (hours == 0) return label + " · 剩不到 1 小时";
    if (hours >= 48) return label + printed(" · 剩 %lld 天", static_cast<long long>(hours / 24));
    return label + printed(" · 剩 %lld 小时", static_cast<long long>(hours));
  }
  if (subscription == "trialing") return "已到期";
  return label;
}

barView barFrom(WallClock::time_point now, const facts& in) {
  const std::string state = in.Connecting ? "connecting" : in.State;
  barView view;
  if (state == "failed") {
    view.Head = "连接失败";
  } else if (state == "connected") {
    view.Head = in.Place.empty() ? "已连接" : "已连接 · " + in.Place;
  } else if (state == "switching") {
    view.Head = "正在切换…";
  } else if (state == "connecting") {
    view.Head = "正在连接…";
  } else {
    view.Head = "未连接";
  }
  view.Plan = planText(in.SignedIn, in.AccountView, now);
  view.Tone = "off";
  view.Toggle = "连接";
  if (state == "failed") {
    view.Tone = "alert";
    view.Toggle = "重新连接";
    view.Detail = in.Reason.empty() ? "没有连上，请再试一次" : in.Reason;
  } else if (state == "connected" || state == "switching") {
    view.Tone = "on";
    view.Live = true;
    view.Toggle = "断开连接";
    view.Up = speedText(in.UpRate);
    view.Down = speedText(in.DownRate);
    view.Detail = sessionText(in.LatencyMs, in.Seconds, in.Bytes);
  } else if (state != "connecting" && !in.Error.empty()) {
    view.Tone = "alert";
    view.Head = "连接失败";
    view.Toggle = "重新连接";
  }
  if (!in.Error.empty()) view.Detail = in.Error;
  view.Busy = state == "connecting" || state == "switching";

  view.Lines.push_back(barLine{"", "自动", in.ChosenLine.empty()});
  std::string route;
  for (const auto& entry : in.LineList) {
    const auto id = entry.find("id");
    const auto title = entry.find("title");
    barLine line{id != entry.end() ? id->second : "", title != entry.end() ? title->second : "", false};
    line.On = line.ID == in.ChosenLine;
    if (!in.ChosenLine.empty() && line.On && route.empty()) route = line.Title;
    view.Lines.push_back(std::move(line));
  }
  if (route.empty()) route = in.ChosenLine.empty() && view.Live && !in.Place.empty() ? "自动 · " + in.Place : "自动";
  view.Route = "线路：" + route;
  return view;
}

facts barFacts(App& app) {
  const auto status = base::DecodeJSONObject(app.eng->Status()).value_or(json::object());
  const auto traffic = base::DecodeJSONObject(app.eng->Traffic()).value_or(json::object());
  const std::string account_text = app.eng->Account();

  facts out;
  std::string server_account;
  Clock::time_point since{};
  {
    std::lock_guard lock(app.mu);
    out.ChosenLine = app.line;
    since = app.since;
    server_account = app.serverAccount;
    out.SignedIn = !app.token.empty();
  }
  if (!out.ChosenLine.empty()) {
    bool in_fleet = false;
    for (const auto& spec : app.eng->fleetSnapshot()) in_fleet = in_fleet || spec.id == out.ChosenLine;
    if (!in_fleet) out.ChosenLine.clear();
  }
  out.State = textOf(status, "state");
  out.Reason = friendly(textOf(status, "reason"));
  out.Place = place(app, textOf(status, "node"));
  out.LatencyMs = integerOf(status, "tcp_connect_ms") + integerOf(status, "tls_handshake_ms") +
                  integerOf(status, "first_byte_ms");
  if (since != Clock::time_point{}) {
    out.Seconds = std::chrono::duration_cast<std::chrono::seconds>(app.now() - since).count();
  }
  out.Up = integerOf(traffic, "up");
  out.Down = integerOf(traffic, "down");
  out.Bytes = out.Up + out.Down;
  out.Connecting = app.connecting.load();
  out.AccountView = mergedAccount(account_text, server_account);
  for (const auto& entry : lineList(app)) {
    std::map<std::string, std::string> line;
    for (const char* key : {"id", "title"}) line[key] = textOf(entry, key);
    out.LineList.push_back(std::move(line));
  }
  return out;
}

bar::bar(App& app, std::string url, class autostart startup)
    : open([](const std::string& page) { openWindow(page); }),
      a_(app),
      url_(std::move(url)),
      startup_(std::move(startup)) {}

barView bar::look() {
  facts in = barFacts(a_);
  const auto now = a_.now();
  {
    std::lock_guard lock(mu_);
    std::tie(in.UpRate, in.DownRate) = meter_.read(now, in.Up, in.Down);
    // An error stays visible until the engine state moves on.
    if (!err_.empty() && in.State != errAt_) err_.clear();
    in.Error = err_;
  }
  barView view = barFrom(wallNow(), in);
  view.Autostart = startup_.on();
  view.KillSwitch = killSwitchOn(a_);
  return view;
}

std::pair<std::int64_t, std::int64_t> bar::rates() const {
  std::lock_guard lock(mu_);
  return {meter_.upRate, meter_.downRate};
}

void bar::failed(const std::string& text) {
  const std::string state = text.empty() ? std::string() : engineState(a_);
  std::lock_guard lock(mu_);
  err_ = text;
  errAt_ = state;
}

void bar::toggle(bool live) {
  failed("");
  if (live) {
    dropTunnel(a_);
    return;
  }
  const StartResult result = startTunnel(a_);
  if (result.code.empty() || result.code == "busy") return;
  if (result.code == "need_login" || result.code == "need_pay") {
    open(url_);
    return;
  }
  failed(result.message);
}

void bar::pick(const std::string& id) {
  failed("");
  if (auto err = chooseLine(a_, id)) failed(err.Text());
}

void bar::autostart(bool on) {
  if (auto err = startup_.set(on)) base::Diag("autostart: " + err.Text());
}

void bar::killSwitch(bool on) { setKillSwitch(a_, on); }

}  // namespace brae::app
