#pragma once
// URL parsing: scheme lower-cased; user information, host (with port), path, query and
// fragment as separate parts. Control characters and bad percent escapes are errors.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brae::base {

struct URL {
  std::string scheme;                 // lower case; empty for a relative reference
  std::optional<std::string> user;    // user information (decoded), when present
  std::string host;                   // host with port, as written ("[::1]:80")
  std::string path;                   // decoded path
  std::string raw_query;              // without "?"
  std::optional<std::string> fragment;  // decoded, when "#" was present
  std::string opaque;                 // "mailto:x" style: text after the scheme without "//"

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // port text or empty
  std::string String() const;
};

Result<URL> ParseURL(std::string_view text);

// "404 Not Found": the code, a blank and the reason phrase (the code alone when unknown).
std::string StatusText(int code);

}  // namespace brae::base
