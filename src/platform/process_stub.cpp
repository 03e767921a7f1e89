#include "platform/process.h"

namespace brae::platform {

base::Result<ProcessResult> RunHidden(const std::string& program,
                                      const std::vector<std::string>& /*args*/,
                                      std::chrono::milliseconds /*timeout*/) {
  return base::Error("platform: cannot run " + program + ": hidden processes not built yet");
}

}  // namespace brae::platform
