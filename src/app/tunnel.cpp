#include "app/tunnel.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/app.h"
#include "app/bypass.h"
#include "app/killswitch.h"
#include "app/session.h"
#include "app/sysproxy.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "killswitch/dnsguard.h"
#include "tunfwd/forwarder.h"

namespace brae::app {
namespace {

constexpr auto kResumePause = std::chrono::seconds(5);
constexpr int kResumeAttempts = 36;
// The answer of a start that a stop overtook.
constexpr const char* kStartStopped = "连接已取消";

bool blockedIn(std::string_view account_json) {
  const auto account = base::DecodeJSONObject(account_json);
  if (!account) return false;
  const auto* blocked = base::FindMember(*account, "blocked");
  return blocked != nullptr && blocked->is_boolean() && blocked->get<bool>();
}

// Clears `connecting` on every way out of a start.
class ConnectingFlag {
 public:
  explicit ConnectingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~ConnectingFlag() { flag_.store(false); }
  ConnectingFlag(const ConnectingFlag&) = delete;
  ConnectingFlag& operator=(const ConnectingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Brings the kill switch in line once the start has begun, and again when it has ended either
// way (after `connecting` is cleared, so it is declared before that flag's guard).
class FollowedByKillSwitch {
 public:
  explicit FollowedByKillSwitch(App& app) : app_(app) {}
  ~FollowedByKillSwitch() { reconcileKillSwitch(app_); }
  FollowedByKillSwitch(const FollowedByKillSwitch&) = delete;
  FollowedByKillSwitch& operator=(const FollowedByKillSwitch&) = delete;

 private:
  App& app_;
};

}  // namespace

std::string friendly(std::string_view error_text) {
  struct Rule {
    std::array<std::string_view, 2> needles;
    std::string_view message;
  };
  // The first rule that matches wins, so a specific cause comes before the summaries that
  // may carry it ("all candidates failed: ... not available in this build").
  static constexpr std::array<Rule, 5> kRules{{
      {{"quic is not included", "\"hysteria2\" is not available in this build"},
       "这个安装包缺少 QUIC 支持，请到官网重新下载"},
      {{"no nodes registered", ""}, "没有可用线路"},
      {{"all candidates failed", ""}, "这条线路现在连不上，换一条试试"},
      {{"address already in use", ""}, "本地端口被占用，请重试"},
      {{"timeout", "timed out"}, "连接超时，换一条线路试试"},
  }};
  const std::string lower = base::ToLower(error_text);
  for (const auto& rule : kRules) {
    for (const auto needle : rule.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos) return std::string(rule.message);
    }
  }
  return std::string(error_text);
}

namespace {

// The forwarder and, while it runs, the guard that keeps name lookups inside the adapter.
class TunForwarder final : public Forwarder {
 public:
  TunForwarder(std::unique_ptr<tunfwd::Forwarder> forwarder, std::unique_ptr<killswitch::DnsGuard> guard)
      : forwarder_(std::move(forwarder)), guard_(std::move(guard)) {}
  base::Error Close() override {
    // Lifted first: with the adapter gone its filters would block every lookup.
    if (auto guard = std::move(guard_)) {
      if (auto err = guard->Close()) base::Diag("tun: dns guard: " + err.Text());
    }
    return forwarder_->Close();
  }

 private:
  std::unique_ptr<tunfwd::Forwarder> forwarder_;
  std::unique_ptr<killswitch::DnsGuard> guard_;
};

// The tunnel works without the guard (where the filter platform is missing, as under wine);
// lookups may then also go to the other adapters' resolvers.
std::unique_ptr<killswitch::DnsGuard> openDnsGuard() {
  auto guard = killswitch::OpenDnsGuard(kTunAdapterName);
  if (!guard.ok()) {
    base::Diag("tun: dns guard: " + guard.error().Text());
    return nullptr;
  }
  return std::move(guard).value();
}

// The time since the previous lap.
class PhaseClock {
 public:
  explicit PhaseClock(Clock::time_point start) : last_(start) {}
  Clock::duration lap() {
    const auto now = Clock::now();
    return now - std::exchange(last_, now);
  }

 private:
  Clock::time_point last_;
};

// The winning connection's report out of the line's status.
void noteLine(StartTimings& timings, std::string_view status_text) {
  const auto status = base::DecodeJSONObject(status_text);
  if (!status) return;
  const auto integer = [&status](std::string_view key) -> std::int64_t {
    const auto* member = base::FindMember(*status, key);
    return member != nullptr && member->is_number_integer() ? member->get<std::int64_t>() : 0;
  };
  const auto* spare = base::FindMember(*status, "spare");
  timings.spare = spare != nullptr && spare->is_boolean() && spare->get<bool>();
  timings.buildMs = integer("tcp_connect_ms");
  timings.listenMs = integer("tls_handshake_ms");
  timings.firstAnswerMs = integer("first_byte_ms");
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds to a hundredth, as the answer carries them.
double rounded(Clock::duration d) { return std::round(millis(d) * 100) / 100; }

// Milliseconds to a tenth, as the diagnostics show them.
std::string tenths(Clock::duration d) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", millis(d));
  return text.data();
}

}  // namespace

nlohmann::ordered_json timingsJSON(const StartTimings& timings) {
  return nlohmann::ordered_json{
      {"total_ms", rounded(timings.total)},   {"prepare_ms", rounded(timings.prepare)},
      {"entry_ms", rounded(timings.entry)},   {"line_ms", rounded(timings.line)},
      {"route_ms", rounded(timings.route)},   {"session_ms", rounded(timings.session)},
      {"spare", timings.spare},               {"build_ms", timings.buildMs},
      {"listen_ms", timings.listenMs},        {"first_answer_ms", timings.firstAnswerMs},
  };
}

std::string timingsText(const StartTimings& timings) {
  const std::string line = timings.spare ? "spare"
                                         : base::Sprintf("dial: build %d, listen %d, first answer %d",
                                                         timings.buildMs, timings.listenMs, timings.firstAnswerMs);
  return base::Sprintf("%s ms (prepare %s, entry %s, line %s [%s], route %s, session %s)", tenths(timings.total),
                       tenths(timings.prepare), tenths(timings.entry), tenths(timings.line), line,
                       tenths(timings.route), tenths(timings.session));
}

base::Result<std::unique_ptr<Forwarder>> openTunForwarder(int port, const std::vector<std::string>& bypass) {
  auto forwarder = tunfwd::Forwarder::Open(port, bypass);
  if (!forwarder.ok()) return forwarder.error();
  return std::unique_ptr<Forwarder>(std::make_unique<TunForwarder>(std::move(forwarder).value(), openDnsGuard()));
}

StartResult startTunnel(App& app) {
  const auto began = Clock::now();
  const std::string client_account = app.eng->Account();
  bool has_token = false;
  std::string server_account;
  std::string chosen_line;
  {
    std::lock_guard lock(app.mu);
    has_token = !app.token.empty();
    server_account = app.serverAccount;
    chosen_line = app.line;
  }
  const bool blocked = blockedIn(client_account) || blockedIn(server_account);
  if (!has_token) return {"need_login", "请先登录"};
  if (blocked) return {"need_pay", "请先开通"};

  bool expected = false;
  if (!app.connecting.compare_exchange_strong(expected, true)) return {"busy", "正在连接，请稍候"};
  const FollowedByKillSwitch follow(app);
  const ConnectingFlag clear_connecting(app.connecting);
  reconcileKillSwitch(app);

  TunnelSlot& slot = app.tunnel;
  std::uint64_t stops_before = 0;
  {
    std::unique_lock lock(slot.mu);
    slot.stopsDone.wait(lock, [&slot] { return slot.runningStops == 0; });
    stops_before = slot.stops;
  }

  StartTimings timings;
  PhaseClock phase(began);
  timings.prepare = phase.lap();
  if (auto [port, err] = app.eng->ListenEntry(); err) return {"error", friendly(err.Text())};
  if (const auto name = app.routes.defaultInterface(); !name.empty()) app.eng->SetProtectInterface(name);
  timings.entry = phase.lap();
  const auto [line_status, line_err] = app.eng->ConnectLine(chosen_line);
  if (line_err) return {"error", friendly(line_err.Text())};
  timings.line = phase.lap();
  noteLine(timings, line_status);
  const int port = app.eng->SystemProxyPort();
  const auto bypass = bypassList(app);

  std::unique_lock lock(slot.mu);
  if (slot.stops != stops_before) {
    // A stop came while the line was connecting: it wins, and what the connect built after
    // the stop's disconnect is taken down again.
    lock.unlock();
    app.eng->Disconnect();
    return {"error", kStartStopped};
  }
  // A start while up replaces the route: exactly one of them carries the traffic.
  if (auto previous = std::move(slot.activeTun)) [[maybe_unused]] auto ignored = previous->Close();
  auto tun = app.routes.openTun(port, bypass);
  if (tun.ok()) {
    slot.activeTun = std::move(tun).value();
    bool proxy_was_on = false;
    {
      std::lock_guard fields(app.mu);
      proxy_was_on = std::exchange(app.proxyOn, false);
    }
    if (proxy_was_on) [[maybe_unused]] auto ignored = app.routes.systemProxy->setSystemProxy(0);
  } else {
    base::Diag("tun: " + tun.error().Text() + "; the system proxy carries the traffic");
    app.routes.systemProxy->setActiveBypass(bypass);
    if (auto err = app.routes.systemProxy->setSystemProxy(port)) {
      base::Diag("sysproxy: " + err.Text());
      lock.unlock();
      app.eng->Disconnect();
      return {"error", friendly(tun.error().Text())};
    }
    std::lock_guard fields(app.mu);
    app.proxyOn = true;
  }
  timings.route = phase.lap();
  {
    std::lock_guard fields(app.mu);
    app.note.clear();
    app.proxy = 0;
    app.since = app.now();
  }
  // Under the slot's lock, so that a user's disconnect that follows also clears it again.
  setResume(app, true);
  timings.session = phase.lap();
  timings.total = Clock::now() - began;
  base::Diag("connect: " + timingsText(timings));
  return {.timings = timings};
}

namespace {

// Counts a running stop until it ends, so that starts wait for it.
class RunningStop {
 public:
  explicit RunningStop(TunnelSlot& slot) : slot_(slot) {}
  ~RunningStop() {
    {
      std::lock_guard lock(slot_.mu);
      --slot_.runningStops;
    }
    slot_.stopsDone.notify_all();
  }
  RunningStop(const RunningStop&) = delete;
  RunningStop& operator=(const RunningStop&) = delete;

 private:
  TunnelSlot& slot_;
};

void stopRoutes(App& app, bool clear_resume) {
  TunnelSlot& slot = app.tunnel;
  {
    std::lock_guard lock(slot.mu);
    ++slot.stops;
    ++slot.runningStops;
    if (clear_resume) setResume(app, false);
    if (auto tun = std::move(slot.activeTun)) [[maybe_unused]] auto ignored = tun->Close();
    bool proxy_was_on = false;
    {
      std::lock_guard fields(app.mu);
      proxy_was_on = std::exchange(app.proxyOn, false);
    }
    if (proxy_was_on) [[maybe_unused]] auto ignored = app.routes.systemProxy->setSystemProxy(0);
  }
  const RunningStop running(slot);
  if (app.eng) {
    app.eng->DetachTun();
    app.eng->Disconnect();
  }
  {
    std::lock_guard fields(app.mu);
    app.proxy = 0;
    app.note.clear();
    app.since = {};
  }
  reconcileKillSwitch(app);
}

}  // namespace

void stopTunnel(App& app) { stopRoutes(app, false); }

void dropTunnel(App& app) { stopRoutes(app, true); }

void setResume(App& app, bool value) {
  bool changed = false;
  {
    std::lock_guard lock(app.mu);
    changed = app.resume != value;
    app.resume = value;
  }
  if (changed) saveSession(app);
}

bool retryConnect(const std::function<StartResult()>& start, const std::function<bool()>& keepGoing,
                  std::chrono::steady_clock::duration pause, int count, const PauseFunc& wait) {
  for (int attempt = 0; attempt < count; ++attempt) {
    if (attempt > 0 && !wait(pause)) return false;
    if (!keepGoing()) return false;
    const auto result = start();
    if (result.code.empty()) return true;
    if (result.code == "busy" || result.code == "need_pay") return false;
  }
  return false;
}

void resumeAtLogin(App& app, const PauseFunc& pause) {
  const auto keep_going = [&app] {
    bool resume = false;
    {
      std::lock_guard lock(app.mu);
      resume = app.resume;
    }
    return resume && engineState(app) != "connected";
  };
  retryConnect([&app] { return startTunnel(app); }, keep_going, kResumePause, kResumeAttempts, pause);
}

void resumeAtLogin(App& app, const base::Context& ctx) {
  resumeAtLogin(app, [&ctx](std::chrono::steady_clock::duration pause) { return !ctx.WaitFor(pause); });
}

std::string engineState(const App& app) {
  const auto status = base::DecodeJSONObject(app.eng->Status());
  return status ? base::StringMember(*status, "state") : std::string();
}

}  // namespace brae::app
