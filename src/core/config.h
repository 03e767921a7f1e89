#pragma once
// The core's configuration document: "log", "experimental", "inbounds", "outbounds". Parsing
// checks every member against the registry's types; errors name the offending member
// ("core: outbounds[0].server_port: must be 1..65535").

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brae::core {

class Registry;

struct CacheFileOptions {
  bool enabled = false;
  std::string path;  // relative paths resolve against the working path of the set-up
};

struct Config {
  std::string logLevel = "info";
  CacheFileOptions cacheFile;
  // Each checked against its type; its "type" names a registry entry.
  std::vector<nlohmann::json> inbounds;
  std::vector<nlohmann::json> outbounds;  // at least one; the first carries every flow
};

base::Result<Config> ParseConfig(std::string_view text, const Registry& registry);

// The log levels of the configuration, least severe first.
bool KnownLogLevel(std::string_view level);
// Whether a line at `level` passes the configured `minimum`. Unknown line levels count as "info".
bool LogLevelPasses(std::string_view level, std::string_view minimum);

}  // namespace brae::core
