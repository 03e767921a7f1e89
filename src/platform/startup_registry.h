#pragma once
// The two registry values that start a program at login, as the autostart logic needs them, so
// that it runs against any store: HKEY_CURRENT_USER's
//   Software\Microsoft\Windows\CurrentVersion\Run                           "Brae" REG_SZ
//   Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run  "Brae" REG_BINARY

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace brae::platform {

class startupRegistry {
 public:
  virtual ~startupRegistry() = default;
  // The Run value; nothing when the key or the value cannot be read.
  virtual std::optional<std::string> runCommand() = 0;
  // The StartupApproved value's bytes; nothing when the key or the value cannot be read.
  virtual std::optional<std::string> approvedMarker() = 0;
  // Creates the Run key when needed and writes the value.
  virtual base::Error writeRunCommand(const std::string& command) = 0;
  // Removes the Run value; a missing key or value is success.
  virtual base::Error deleteRunCommand() = 0;
  // Removes the StartupApproved value when its key opens; errors are ignored.
  virtual void deleteApprovedMarker() = 0;
};

#ifdef _WIN32
// The current user's registry.
std::shared_ptr<startupRegistry> OpenStartupRegistry();
#endif

// The running executable's full path; empty when it cannot be told.
std::string ProgramPath();

}  // namespace brae::platform
