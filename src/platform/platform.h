#pragma once
// Operating-system services behind one small interface; back ends in linux/ and windows/.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace brae::platform {

// "windows" or "linux": the operating system of this build.
std::string_view Name();

// Relaunches the program with administrator rights and ends this process when it lacks them
// and the platform asks for them (Windows). Returns when the process may go on.
void EnsureDesktopPrivilege(const std::vector<std::string>& args);

// Whether this process has administrator rights (Windows); true where the platform does not ask.
bool Elevated();

// Runs this program again with administrator rights (the elevation prompt) and `args`, and
// waits at most `timeout` for its exit code. Windows only; elsewhere an error.
base::Result<int> RunElevated(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// This process's identifier.
std::int64_t ProcessID();

// Waits at most `timeout` for the process `pid` to end: true once it is gone (or never was),
// false while it still runs; an error when this process may not watch it.
base::Result<bool> WaitForProcessEnd(std::int64_t pid, std::chrono::milliseconds timeout);

// Starts a program without waiting for it, without a console window. The program is looked up
// on the search path when it has no directory part.
base::Error StartDetached(const std::string& program, const std::vector<std::string>& args);

// Browsers that can show a page as an application window, best first, as paths or names
// that StartDetached accepts. Only those present on this machine are listed.
std::vector<std::string> AppWindowBrowsers();

// Opens a URL with the system's default handler; errors are ignored.
void OpenWithDefaultHandler(const std::string& url);

// The operating system's per-user data protection: what Protect seals, only the same user on
// the same machine can Unprotect (Windows: DPAPI; elsewhere a private key file of the user in
// the data directory).
base::Result<std::string> Protect(std::string_view plain);
base::Result<std::string> Unprotect(std::string_view sealed);

// The value of an environment variable, empty when unset.
std::string Getenv(const std::string& name);

// Delivers interrupt and terminate to a channel while it lives (one at a time per process).
// A signal that finds the channel full is dropped: one pending signal is enough to quit.
class SignalNotifier {
 public:
  virtual ~SignalNotifier() = default;
  static base::Result<std::unique_ptr<SignalNotifier>> Start(std::shared_ptr<base::Chan<int>> signals);
};

}  // namespace brae::platform
