#include "app/tray.h"

#include "base/log.h"

namespace brae::app {

void runUntilQuit(App& /*app*/, const std::string& /*url*/, base::Chan<int>& signals,
                  const std::function<void()>& /*quit*/) {
  base::Diag("tray: no notification area on this platform");
  signals.Recv();
}

}  // namespace brae::app
