#pragma once
// Parts of the probe that its tests reach directly.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brae::nodedial {

struct probeTarget {
  std::string host;
  std::string path;
  int port = 0;
};

// "http://h:8080/x?y=1" -> h, /x?y=1, 8080. The scheme only chooses the default port.
base::Result<probeTarget> parseProbeURL(const std::string& url);

// The probe URL alone, or the three built-in targets when it is the built-in default.
std::vector<std::string> probeTargets(const std::string& probeURL);

// One HTTP/1.1 request to `url` through the SOCKS5 server at 127.0.0.1:`port`.
base::Error probeOnce(const base::Context& ctx, int port, const std::string& url);

}  // namespace brae::nodedial
