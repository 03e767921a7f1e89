#pragma once
// Showing the web interface, and finding an instance that already runs.

#include <string>

namespace brae::app {

// Opens the URL in an application-mode browser window, else with the default handler.
void openWindow(const std::string& url);
// Opens the URL with the system's default handler; errors are ignored.
void openBrowser(const std::string& url);

// Whether another instance answers the state probe on the fixed control port.
bool alreadyRunning();

}  // namespace brae::app
