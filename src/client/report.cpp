// Usage reports and the account view: the report loop that posts a batch, pulls credentials and
// policy and drives the prober on every tick.

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/threads.h"
#include "client/client.h"
#include "client/detour.h"
#include "client/internal.h"
#include "engine/engine.h"
#include "httpc/httpc.h"

namespace brae::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstTick = 2s;
constexpr auto kReportPeriod = 15s;
constexpr auto kReportTimeout = 25s;
constexpr auto kFirstWindow = 15s;
constexpr auto kLongestWindow = 1h;
constexpr std::size_t kAckLimit = 8192;

int clampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

}  // namespace

nlohmann::ordered_json ToJSON(const accountView& view) {
  nlohmann::ordered_json out{{"signed_in", view.SignedIn},
                             {"used_bytes", view.UsedBytes},
                             {"quota_bytes", view.QuotaBytes},
                             {"throttle_mbps", view.ThrottleMbps},
                             {"over_quota", view.OverQuota},
                             {"blocked", view.Blocked},
                             {"subscription", view.Subscription},
                             {"usage_source", view.UsageSource}};
  base::PutIfNotEmpty(out, "period_end", view.PeriodEnd);
  return out;
}

telemetry::Batch buildBatch(const std::string& device, telemetry::Window window, const entry::Counters& taken,
                            const engine::Status& status, const std::string& censor, std::int64_t nowMs) {
  telemetry::Batch batch{.Device = device.empty() ? std::string("unknown") : device, .Window = window};
  batch.Clock.MonoMs = nowMs;
  if (status.node.empty()) return batch;

  const int firstByte = clampToInt(status.firstByteMs);
  telemetry::NodeAgg node{.Node = status.node,
                          .Proto = status.protocol,
                          .Conns = clampToInt(taken.Conns),
                          .RTT = {firstByte, firstByte, firstByte},
                          .TTFB = {firstByte, firstByte, firstByte},
                          .UpBytes = taken.Up,
                          .DownBytes = taken.Down};
  const bool live = status.state == engine::State::kConnected || status.state == engine::State::kSwitching;
  // A live line carried the window even when no new connection opened in it.
  if (node.Conns == 0 && live) node.Conns = 1;
  if (status.state == engine::State::kFailed) {
    node.Errors.Timeout = 1;
    if (node.Conns == 0) node.Conns = 1;
  }
  if (taken.Errors > 0) node.Errors.Reset += clampToInt(taken.Errors);
  if (!censor.empty()) {
    node.Censor = censor;
    if (censor == "udp" && node.Errors.Timeout + node.Errors.Reset < 2) node.Errors.Timeout = 2;
  }
  batch.Nodes.push_back(std::move(node));
  return batch;
}

void Client::noteCensor(const std::string& hint) {
  std::lock_guard lock(reportMu_);
  censor_ = hint;
}

std::string Client::takeCensor() {
  std::lock_guard lock(reportMu_);
  return std::exchange(censor_, std::string());
}

Client::collected Client::collectReport(const std::string& device) {
  collected report;
  {
    std::lock_guard lock(reportMu_);
    report.end = clock();
    report.start = lastReport_;
    if (lastReport_ == SystemClock::time_point{} || report.end - lastReport_ > kLongestWindow) {
      report.start = report.end - kFirstWindow;
    }
    lastReport_ = report.end;
  }
  {
    std::lock_guard lock(mu_);
    drainEntryLocked();
    report.taken = std::exchange(unreported_, entry::Counters{});
  }
  const engine::Status status = eng_ ? eng_->Status() : engine::Status{};
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(report.end.time_since_epoch()).count();
  report.batch = buildBatch(device, {unixSeconds(report.start), unixSeconds(report.end)}, report.taken, status,
                            takeCensor(), nowMs);
  return report;
}

std::string Client::CollectReport(const std::string& device) {
  return base::EncodeJSON(telemetry::ToJSON(collectReport(device).batch));
}

void Client::giveBack(const collected& report) {
  {
    std::lock_guard lock(mu_);
    addCounters(unreported_, report.taken);
  }
  std::lock_guard lock(reportMu_);
  // A report taken meanwhile by another caller keeps its own window.
  if (lastReport_ == report.end) lastReport_ = report.start;
}

void Client::SetReportToken(const std::string& token) {
  std::lock_guard lock(reportMu_);
  reportToken_ = token;
  account_.SignedIn = !token.empty();
}

void Client::SetTokenRenewer(std::function<std::string(const std::string& refused)> renew) {
  std::lock_guard lock(reportMu_);
  renewToken_ = std::move(renew);
}

std::string Client::Account() const {
  accountView view;
  {
    std::lock_guard lock(reportMu_);
    view = account_;
  }
  return base::EncodeJSON(ToJSON(view));
}

base::Error Client::StartReporting(const std::string& origin, const std::string& device,
                                   const std::string& token) {
  std::string trimmed = trimOrigin(origin);
  if (trimmed.empty()) return base::Error("client: report base URL required");
  if (device.empty()) return base::Error("client: device id required");

  std::lock_guard run(reportRunMu_);
  endReportLoopLocked();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(reportMu_);
    reportCancel_ = cancel;
    reportToken_ = token;
  }
  // A stand-in client keeps the token but has nothing to report.
  if (checkInit()) return {};
  reportThread_ = std::thread([this, ctx = std::move(ctx), apiOrigin = std::move(trimmed), device] {
    base::NameThread("report");
    reportLoop(ctx, apiOrigin, device);
  });
  return {};
}

void Client::StopReporting() {
  std::lock_guard run(reportRunMu_);
  endReportLoopLocked();
}

void Client::endReportLoopLocked() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(reportMu_);
    cancel = std::exchange(reportCancel_, base::CancelFunc());
  }
  cancel();
  if (reportThread_.joinable()) reportThread_.join();
}

bool Client::waitReport(const base::Context& ctx, base::Duration delay) const {
  if (reportWait_) return reportWait_(ctx, delay) && !ctx.Done();
  return !ctx.WaitFor(delay);
}

void Client::reportLoop(const base::Context& ctx, const std::string& origin, const std::string& device) {
  const httpc::Client http(
      std::make_shared<detour>(detour::directTransport(),
                               detour::Hooks{.port = [this] { return tunnelPort(); },
                                             .service = [this](const base::Context& c) { return loopServicePort(c); },
                                             .failed = [this](int port) { lineFailed(port); }}),
      kReportTimeout);
  const bool fixed = reportPeriod_ > base::Duration::zero();
  base::Duration period = fixed ? reportPeriod_ : base::Duration(kReportPeriod);
  base::Duration delay = reportFirst_ > base::Duration::zero() ? reportFirst_ : base::Duration(kFirstTick);
  while (waitReport(ctx, delay)) {
    const std::string apiBase = APIBase(origin);
    base::Error reportErr;
    const collected report = collectReport(device);
    if (const std::string text = base::EncodeJSON(telemetry::ToJSON(report.batch)); !text.empty()) {
      bool accepted = false;
      auto [next, err] = postBatchRenewing(ctx, http, apiBase, text, &accepted);
      // Counts the control plane did not take go into the next report.
      if (!accepted) giveBack(report);
      if (err) {
        reportErr = err;
      } else if (next > 0 && !fixed) {
        period = std::chrono::seconds(next);
      }
    }
    if (ctx.Done()) return;
    pullCredentials(ctx, http, apiBase);
    pullPolicy(ctx, http, apiBase);
    probeTick(ctx, http, apiBase, device, reportErr);
    delay = period;
  }
}

std::pair<int, base::Error> Client::postBatchRenewing(const base::Context& ctx, const httpc::Client& http,
                                                      const std::string& apiBase, const std::string& text,
                                                      bool* accepted) {
  std::string refused;
  std::function<std::string(const std::string&)> renew;
  {
    std::lock_guard lock(reportMu_);
    refused = reportToken_;
    renew = renewToken_;
  }
  int status = 0;
  auto result = postBatch(ctx, http, apiBase, text, accepted, &status);
  if (status != 401 || refused.empty() || !renew || ctx.Done()) return result;
  const std::string renewed = renew(refused);
  if (renewed.empty()) return result;
  SetReportToken(renewed);
  return postBatch(ctx, http, apiBase, text, accepted);
}

std::pair<int, base::Error> Client::postBatch(const base::Context& ctx, const httpc::Client& http,
                                              const std::string& apiBase, const std::string& text,
                                              bool* accepted, int* status) {
  if (accepted != nullptr) *accepted = false;
  httpc::Request request{.method = "POST", .url = apiBase + "/v1/telemetry/batch", .body = text, .bodyLimit = kAckLimit};
  request.headers.emplace_back("Content-Type", "application/json");
  {
    std::lock_guard lock(reportMu_);
    if (!reportToken_.empty()) request.headers.emplace_back("Authorization", "Bearer " + reportToken_);
  }
  const auto response = http.Do(request, ctx);
  if (!response.ok()) return {0, response.error()};
  if (status != nullptr) *status = response->status;
  if (response->status >= 300) {
    return {0, base::Errorf("client: telemetry %d: %s", response->status, response->body)};
  }
  if (accepted != nullptr) *accepted = true;
  const auto ack = telemetry::DecodeTelemetryAck(response->body);
  if (!ack.ok()) return {0, ack.error()};
  {
    std::lock_guard lock(reportMu_);
    account_ = accountView{.SignedIn = !reportToken_.empty(),
                           .UsedBytes = ack->UsedBytes,
                           .QuotaBytes = ack->QuotaBytes,
                           .ThrottleMbps = ack->ThrottleMbps,
                           .OverQuota = ack->OverQuota,
                           .Blocked = ack->Blocked,
                           .Subscription = ack->Subscription,
                           .UsageSource = ack->UsageSource,
                           .PeriodEnd = ack->PeriodEnd};
  }
  noteProbePolicy(ack->ProbeIntervalS, ack->ProbeEpoch);
  return {ack->NextIntervalS, {}};
}

}  // namespace brae::client
