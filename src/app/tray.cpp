#include "app/tray.h"

#include "app/autostart.h"
#include "base/log.h"

namespace brae::app {

std::string trayMenuText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&&";
    } else if (c == '\t') {
      out += ' ';
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

#ifndef _WIN32
void runUntilQuit(App& /*app*/, const std::string& /*url*/, base::Chan<int>& signals,
                  const std::function<void()>& /*quit*/) {
  autostart(platformLoginItem(), programPath()).follow();
  base::Diag("tray: no notification area on this platform");
  signals.Recv();
}
#endif

}  // namespace brae::app
