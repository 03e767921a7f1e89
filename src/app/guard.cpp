#include "app/guard.h"

#include <array>

#include "base/addr.h"
#include "base/text.h"
#include "base/url.h"

namespace brae::app {
namespace {

constexpr std::array<std::string_view, 5> kReadOnlyPaths{"/", "/api/state", "/api/offer", "/api/qr",
                                                         "/favicon.ico"};

bool readOnlyPath(std::string_view path) {
  for (const auto allowed : kReadOnlyPaths) {
    if (path == allowed) return true;
  }
  return false;
}

std::string_view trimBrackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  std::string name(host);
  if (auto split = base::SplitHostPort(host); split.ok()) name = split->host;
  const auto bare = trimBrackets(name);
  if (base::EqualFoldASCII(bare, "localhost")) return true;
  const auto ip = base::IP::Parse(bare);
  return ip && ip->IsLoopback();
}

std::string foreign(const GuardRequest& request) {
  if (!loopbackHost(request.host)) return "not addressed to this computer";
  if (request.sec_fetch_site != nullptr && *request.sec_fetch_site != "same-origin" &&
      *request.sec_fetch_site != "none") {
    return "request from another site";
  }
  if (request.origin != nullptr) {
    const auto origin = base::ParseURL(*request.origin);
    if (!origin.ok() || origin->host != request.host) return "request from another origin";
  }
  if (request.method == "GET" || request.method == "HEAD") {
    return readOnlyPath(request.path) ? std::string() : "this needs a POST";
  }
  if (request.method == "POST") {
    return base::ToLower(request.content_type).starts_with("application/json")
               ? std::string()
               : "this needs a JSON body";
  }
  return "method not allowed";
}

}  // namespace brae::app
