#include "app/sysproxy.h"

namespace brae::app {

// The system proxy back ends are not built yet: nothing is ever set, so nothing needs
// restoring, and setting one fails plainly.

void recoverSystemProxy() {}

base::Error setSystemProxy(App& /*app*/, int port) {
  if (port == 0) return {};
  return base::Error("sysproxy: setting the system proxy is not supported yet");
}

}  // namespace brae::app
