#pragma once
// Asking the running instance to quit, as `brae -quit` does for the installer and uninstaller:
// through its control port, so that it ends the orderly way (traffic off the service, the
// user's proxy setting given back).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace brae::app {

// Asks the instance on host:port to quit: its process id, nullopt when nothing answers there,
// an error when something answers but does not agree.
base::Result<std::optional<std::int64_t>> askToQuit(const std::string& host, int port);

// Asks and waits at most `patience` until that instance is gone: true once it has ended, false
// when none was running.
base::Result<bool> quitRunning(const std::string& host, int port, std::chrono::milliseconds patience);

}  // namespace brae::app
