#include <filesystem>
#include <system_error>

#include "platform/startup_registry.h"

namespace brae::platform {

std::string ProgramPath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace brae::platform
