#pragma once
// The tray: the program's desktop presence and the loop on the main thread.

#include <functional>
#include <string>

#include "base/chan.h"

namespace brae::app {

class App;

// Runs the tray on the calling thread until the user quits or a signal arrives. Without a
// notification area it waits for a signal.
void runUntilQuit(App& app, const std::string& url, base::Chan<int>& signals,
                  const std::function<void()>& quit);

}  // namespace brae::app
