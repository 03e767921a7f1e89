#pragma once
// Destinations that never go through the tunnel: the local network and link-local ranges plus
// the policy pack's list, in the two forms the traffic routes need.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brae::app {

class App;

inline constexpr std::array<std::string_view, 5> kBuiltinBypass{
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16"};

// The list for one tunnel start: the built-in ranges, then the client's policy list.
std::vector<std::string> bypassList(const App& app);
// The same from the policy list as JSON text (an array of strings; anything else counts as
// an empty list).
std::vector<std::string> bypassWith(std::string_view policy_json);

// The local entries the proxy always skips, then `list`; trimmed, empty entries dropped, each
// entry once.
std::vector<std::string> mergeBypass(const std::vector<std::string>& list);
// The Windows ProxyOverride text: mergeBypass of `list`, then "<local>", joined with ";".
std::string proxyOverride(const std::vector<std::string>& list);

}  // namespace brae::app
