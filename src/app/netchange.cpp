#include "app/netchange.h"

#include <memory>
#include <mutex>

#include "app/app.h"
#include "base/context.h"
#include "base/log.h"

namespace brae::app {

void onPathChange(App& app, const netmon::Change& change) {
  const bool online = !change.after.name.empty();
  // A path without an interface keeps the old binding: the next change brings the new one.
  if (online) app.eng->SetProtectInterface(change.after.name);
  app.eng->OnPathChange(online);
}

void watchNetwork(App& app, const base::Context& ctx, netmon::WatcherOptions options) {
  // The watcher goes before the monitor that feeds it, and both before this returns.
  auto watcher = std::make_shared<netmon::Watcher>(std::move(options),
                                                   [&app](const netmon::Change& change) { onPathChange(app, change); });
  auto monitor = netmon::StartMonitor([watcher](netmon::Event event) { watcher->Note(event); });
  if (!monitor.ok()) {
    base::Diagf("%v; network changes are noticed by the line watch only", monitor.error());
  }
  {
    std::lock_guard lock(app.mu);
    app.resumed = [watcher] { watcher->Note(netmon::Event::kResume); };
  }
  ctx.Wait();
  {
    std::lock_guard lock(app.mu);
    app.resumed = nullptr;
  }
  if (monitor.ok()) monitor->reset();
}

void noteResume(App& app) {
  std::function<void()> resumed;
  {
    std::lock_guard lock(app.mu);
    resumed = app.resumed;
  }
  if (resumed) resumed();
}

}  // namespace brae::app
