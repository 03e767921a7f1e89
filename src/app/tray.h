#pragma once
// The tray: the program's desktop presence and the loop on the main thread.

#include <functional>
#include <string>
#include <string_view>

#include "base/chan.h"

namespace brae::app {

class App;

// Runs the tray on the calling thread until the user quits or a signal arrives; a signal closes
// the tray window. Without a notification area (or when the window cannot be made) it waits for
// a signal. Either way an autostart entry is first pointed at this executable if it needs to be.
void runUntilQuit(App& app, const std::string& url, base::Chan<int>& signals,
                  const std::function<void()>& quit);

// A text as a menu item shows it: "&" doubled (no accelerators), tabs as spaces, no NULs.
std::string trayMenuText(std::string_view text);

}  // namespace brae::app
