#include "app/window.h"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "base/json.h"
#include "platform/platform.h"

namespace brae::app {

void openWindow(const std::string& url) {
  for (const auto& browser : platform::AppWindowBrowsers()) {
    if (!platform::StartDetached(browser, {"--app=" + url, "--window-size=440,820"})) return;
  }
  openBrowser(url);
}

void openBrowser(const std::string& url) { platform::OpenWithDefaultHandler(url); }

bool alreadyRunning() {
  httplib::Client probe(kControlHost, kControlPort);
  probe.set_connection_timeout(kProbeTimeout);
  probe.set_read_timeout(kProbeTimeout);
  probe.set_write_timeout(kProbeTimeout);
  const auto answer = probe.Get(kStatePath);
  if (!answer || answer->status != 200) return false;
  const auto state = base::DecodeJSONObject(answer->body);
  return state && !base::StringMember(*state, "platform").empty();
}

}  // namespace brae::app
