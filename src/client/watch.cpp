// The line watch: while a line is connected, a probe through it every 15 s proves that it still
// carries traffic. Two failures in a row are a stall: it is recorded for the reachability
// report, a stalled Hysteria2 line moves the preference to Reality (a blocked UDP path is the
// usual cause), and the client switches to another node, then to a last-resort line, and
// finally marks the connection failed.

#include <algorithm>

#include "base/log.h"
#include "base/threads.h"
#include "client/client.h"
#include "client/internal.h"
#include "engine/engine.h"
#include "nodedial/probe.h"
#include "pooleddial/pooleddial.h"

namespace brae::client {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWatchPeriod = 15s;
constexpr base::Duration kWatchRecheck = 5s;
constexpr base::Duration kWatchProbeTimeout = 8s;

std::string withoutPrevSuffix(std::string id) {
  if (id.ends_with(kPrevSuffix)) id.resize(id.size() - kPrevSuffix.size());
  return id;
}

}  // namespace

void Client::armWatch() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = probeURL_;
  }
  std::function<void()> previous;
  {
    std::lock_guard lock(watchMu_);
    if (watchClosed_) return;
    previous = std::exchange(watchCancel_, [cancel] { cancel(); });
    // Join the watches that have ended; the one calling this (a switch made by a watch) has not.
    std::erase_if(watchTasks_, [](watchTask& task) {
      if (!task.done->load()) return false;
      task.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    watchTasks_.push_back(watchTask{done, std::thread([this, ctx = std::move(ctx), url, done] {
                                      base::NameThread("linewatch");
                                      watchLine(ctx, url);
                                      done->store(true);
                                    })});
  }
  if (previous) previous();
}

void Client::stopWatch() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(watchMu_);
    cancel = std::exchange(watchCancel_, nullptr);
  }
  if (cancel) cancel();
}

void Client::endWatches() {
  std::vector<watchTask> tasks;
  std::function<void()> cancel;
  {
    std::lock_guard lock(watchMu_);
    watchClosed_ = true;
    cancel = std::exchange(watchCancel_, nullptr);
    tasks.swap(watchTasks_);
  }
  if (cancel) cancel();
  for (auto& task : tasks) task.thread.join();
}

bool Client::waitWatch(const base::Context& ctx, base::Duration delay) const {
  if (watchWait_) return watchWait_(ctx, delay) && !ctx.Done();
  return !ctx.WaitFor(delay);
}

void Client::watchLine(const base::Context& ctx, const std::string& url) {
  const base::Duration period = watchPeriod_ > base::Duration::zero() ? watchPeriod_ : kWatchPeriod;
  const base::Duration recheck =
      watchRecheck_ > base::Duration::zero() ? watchRecheck_ : std::min(kWatchRecheck, period);
  base::Duration delay = period;
  bool failedOnce = false;
  while (waitWatch(ctx, delay)) {
    const engine::Status status = eng_->Status();
    if (status.state != engine::State::kConnected || status.socksPort <= 0) return;
    base::Error err;
    {
      auto [probeCtx, cancelProbe] = base::Context::WithTimeout(ctx, kWatchProbeTimeout);
      err = watchProbe_ ? watchProbe_(probeCtx, status.socksPort, url)
                        : nodedial::ProbeThrough(probeCtx, status.socksPort, url);
      cancelProbe();
    }
    if (ctx.Done()) return;  // disconnected or replaced meanwhile: nothing to act on
    if (!err) {
      failedOnce = false;
      delay = period;
    } else if (!failedOnce) {
      failedOnce = true;
      delay = recheck;
    } else {
      onStall(status);
      return;
    }
  }
}

void Client::onStall(const engine::Status& status) {
  const std::string node = withoutPrevSuffix(status.node);
  base::Diagf("client: line %s (%s) stalled", node, status.protocol);
  noteStall(node, status.protocol);
  std::string prefer = currentPrefer();
  if (status.protocol == "hy2") {
    noteCensor("udp");
    setPrefer("reality");
    prefer = "reality";
  }
  if (!switchOrKeep(prefer).second) return;
  if (!switchToFallback()) return;
  eng_->MarkFailed(kNoLineLeft);
}

void Client::noteStall(const std::string& node, const std::string& protocol) {
  if (node.empty()) return;
  std::string path = probePath().first;
  if (path == "bound") path = "direct";
  probe::Result result{.At = unixSeconds(clock()),
                       .Kind = "node",
                       .Target = node,
                       .Proto = protocol,
                       .Path = std::move(path),
                       .Source = "watch",
                       .OK = false,
                       .Class = "stalled"};
  std::lock_guard lock(probes_->mu);
  probes_->enqueueLocked(std::move(result));
}

std::string Client::currentPrefer() const {
  std::lock_guard lock(reportMu_);
  return prefer_.empty() ? std::string("hy2") : prefer_;
}

void Client::OnPathChange(bool online) {
  if (checkInit()) return;
  pooled_->DropSpares();
  closeService();
  const std::lock_guard renewing(renewMu_);
  {
    std::lock_guard lock(mu_);
    if (!entry_) return;  // the user is not connected
  }
  const engine::Status status = eng_->Status();
  // A connect of the user's own is racing: it decides. Idle: nothing to renew.
  if (status.state == engine::State::kIdle || status.state == engine::State::kConnecting) return;
  if (!online) {
    base::Diag("client: no network path; the line is renewed when one comes");
    return;
  }
  base::Diagf("client: network path changed; renewing the line (was %q, %s)", withoutPrevSuffix(status.node),
              engine::StateText(status.state));
  stopWatch();
  auto [renewed, err] = eng_->Renew(currentPrefer());
  if (!err) {
    pointEntry();
    armWatch();
    return;
  }
  base::Diagf("client: renewing the line failed: %v", err);
  if (eng_->Status().state == engine::State::kConnected) {
    armWatch();  // the old line is kept; the watch finds out whether it still carries
    return;
  }
  (void)switchToFallback();
}

std::pair<std::string, base::Error> Client::switchOrKeep(const std::string& prefer) {
  auto result = SwitchToAnotherNode(prefer);
  if (result.second && prefer != "hy2") return SwitchToAnotherNode("hy2");
  return result;
}

}  // namespace brae::client
