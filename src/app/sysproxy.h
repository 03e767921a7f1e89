#pragma once
// The system proxy setting that carries traffic when the tunnel adapter cannot be opened.

#include "base/error.h"

namespace brae::app {

class App;

// Restores a system proxy that an earlier run left set.
void recoverSystemProxy();
// Points the system proxy at a loopback SOCKS port; port 0 clears it.
base::Error setSystemProxy(App& app, int port);

}  // namespace brae::app
