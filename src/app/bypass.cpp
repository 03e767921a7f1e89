#include "app/bypass.h"

#include <algorithm>

#include "app/app.h"
#include "base/json.h"
#include "base/text.h"

namespace brae::app {
namespace {

constexpr std::array<std::string_view, 3> kLocalBypass{"127.0.0.1", "localhost", "*.local"};

// Appends each entry trimmed, skipping empty ones and ones already present.
template <typename Entries>
void appendUnique(std::vector<std::string>& list, const Entries& entries) {
  for (const auto& entry : entries) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) continue;
    list.emplace_back(trimmed);
  }
}

std::vector<std::string> policyEntries(std::string_view policy_json) {
  const auto decoded = base::DecodeJSON(policy_json);
  if (!decoded || !decoded->is_array()) return {};
  std::vector<std::string> entries;
  for (const auto& entry : *decoded) {
    if (!entry.is_string()) return {};  // a list that does not decode counts as empty
    entries.push_back(entry.get<std::string>());
  }
  return entries;
}

// The policy pack's bypass list as the client reports it.
std::string policyBypass(const App& app) { return app.eng->Bypass(); }

}  // namespace

std::vector<std::string> bypassWith(std::string_view policy_json) {
  std::vector<std::string> list;
  appendUnique(list, kBuiltinBypass);
  appendUnique(list, policyEntries(policy_json));
  return list;
}

std::vector<std::string> bypassList(const App& app) { return bypassWith(app.eng ? policyBypass(app) : ""); }

std::vector<std::string> mergeBypass(const std::vector<std::string>& list) {
  std::vector<std::string> merged;
  appendUnique(merged, kLocalBypass);
  appendUnique(merged, list);
  return merged;
}

std::string proxyOverride(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& entry : mergeBypass(list)) text += entry + ";";
  return text + "<local>";
}

}  // namespace brae::app
