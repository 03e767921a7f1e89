#pragma once
// Following the machine's network path: a new default route, physical interface or address,
// or a resume from sleep, renews the line at once instead of leaving it dead until the line
// watch notices.

#include "netmon/netmon.h"

namespace brae::base {
class Context;
}

namespace brae::app {

class App;

// Node connections are bound to the new interface, and the client drops what was made over
// the old path and races the line again while the user is connected.
void onPathChange(App& app, const netmon::Change& change);

// Watches the network path until `ctx` ends; a task of the application. Where the system has
// no notifications it says so once and returns: the line watch is left to notice.
void watchNetwork(App& app, const base::Context& ctx, netmon::WatcherOptions options = {});

// The machine woke from sleep (the tray's power messages on Windows); nothing without a
// running watch.
void noteResume(App& app);

}  // namespace brae::app
