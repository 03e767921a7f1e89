#pragma once
// The loopback guard: only requests addressed to this computer, from the page itself, get in.
// Other sites open in a browser on the same machine must not drive the client.

#include <string>
#include <string_view>

namespace brae::app {

// What the guard reads of a request.
struct GuardRequest {
  std::string_view method;
  std::string_view path;
  std::string_view host;
  const std::string* sec_fetch_site = nullptr;  // absent when null
  const std::string* origin = nullptr;
  std::string_view content_type;
};

// The refusal message, or empty when the request may go on.
std::string foreign(const GuardRequest& request);

// Whether a Host header value names this computer.
bool loopbackHost(std::string_view host);

}  // namespace brae::app
