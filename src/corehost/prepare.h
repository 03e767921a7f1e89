#pragma once
// The proxy core's one-time preparation: the work directory and the core's set-up.

#include <functional>
#include <string>

#include "base/error.h"

namespace brae::corehost {

// What the core's one-time set-up receives. An empty user means no user to switch to.
struct SetupOptions {
  std::string basePath;
  std::string workingPath;
  std::string tempPath;
  std::string user;
};

// The core's one-time set-up operation.
using SetupFunc = std::function<base::Error(const SetupOptions&)>;

// Chooses the work directory (`directory`, or a new "brae-corework-*" directory in the system's
// temporary folder when it is empty), creates its "cache" subdirectory and runs `setup` with the
// work directory as every path. Returns the work directory.
base::Result<std::string> Prepare(const std::string& directory, const SetupFunc& setup);

}  // namespace brae::corehost
