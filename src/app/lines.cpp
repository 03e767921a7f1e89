#include "app/lines.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/session.h"
#include "app/tunnel.h"
#include "base/json.h"
#include "base/text.h"

namespace brae::app {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array<Entry, 4> kFixedTitles{{
    {"jp-01", "日本"}, {"th-01", "泰国"}, {"us-01", "美国"}, {"tcn-01", "泰国 · 中转"}}};

constexpr std::array<Entry, 23> kRegionNames{{
    {"AE", "阿联酋"}, {"AU", "澳大利亚"}, {"BR", "巴西"}, {"CA", "加拿大"}, {"DE", "德国"},
    {"FR", "法国"}, {"GB", "英国"}, {"HK", "香港"}, {"ID", "印度尼西亚"}, {"IN", "印度"},
    {"JP", "日本"}, {"KR", "韩国"}, {"MY", "马来西亚"}, {"NL", "荷兰"}, {"PH", "菲律宾"},
    {"RU", "俄罗斯"}, {"SG", "新加坡"}, {"TH", "泰国"}, {"TR", "土耳其"}, {"TW", "台湾"},
    {"UK", "英国"}, {"US", "美国"}, {"VN", "越南"}}};

template <std::size_t N>
std::string_view Lookup(const std::array<Entry, N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

bool IsASCIILetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::vector<Line> lines(const App& app) {
  std::vector<Line> result;
  const auto decoded = base::DecodeJSON(app.eng->Lines());
  if (!decoded || !decoded->is_array()) return result;
  for (const auto& item : *decoded) {
    if (!item.is_object()) return {};
    // A member of the wrong type makes the whole text undecodable.
    for (const char* key : {"id", "name", "region"}) {
      const auto* member = base::FindMember(item, key);
      if (member != nullptr && !member->is_string() && !member->is_null()) return {};
    }
    result.push_back({base::StringMember(item, "id"), base::StringMember(item, "name"),
                      base::StringMember(item, "region")});
  }
  return result;
}

std::string regionName(std::string_view code) {
  const std::string upper = base::ToUpper(base::TrimSpace(code));
  if (upper.size() != 2 || !IsASCIILetter(upper[0]) || !IsASCIILetter(upper[1])) return {};
  return std::string(Lookup(kRegionNames, upper));
}

std::string placeName(std::string_view id) {
  const std::string lower = base::ToLower(id);
  if (lower.starts_with("jp")) return "日本";
  if (lower.starts_with("us")) return "美国";
  if (lower.starts_with("th") || lower.starts_with("tcn")) return "泰国";
  return std::string(id);
}

std::string lineTitle(std::string_view id, std::string_view name, std::string_view region) {
  if (!name.empty()) return std::string(name);
  if (const auto fixed = Lookup(kFixedTitles, id); !fixed.empty()) return std::string(fixed);
  if (auto region_name = regionName(region); !region_name.empty()) return region_name;
  return placeName(id);
}

std::string place(const App& app, std::string_view node_id) {
  if (node_id.empty()) return {};
  for (const auto& line : lines(app)) {
    if (line.id != node_id) continue;
    if (!line.name.empty()) return line.name;
    if (auto region_name = regionName(line.region); !region_name.empty()) return region_name;
    return placeName(node_id);
  }
  return placeName(node_id);
}

nlohmann::json lineList(const App& app) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& line : lines(app)) {
    list.push_back({{"id", line.id}, {"title", lineTitle(line.id, line.name, line.region)}});
  }
  return list;
}

base::Error chooseLine(App& app, const std::string& id) {
  if (!id.empty()) {
    bool in_fleet = false;
    for (const auto& spec : app.eng->fleetSnapshot()) in_fleet = in_fleet || spec.id == id;
    if (!in_fleet) return base::Error("没有这条线路");
  }
  {
    std::lock_guard lock(app.mu);
    app.line = id;
  }
  saveSession(app);
  if (engineState(app) == "connected") {
    if (auto [status, err] = app.eng->ConnectLine(id); err) return base::Error(friendly(err.Text()));
  }
  return {};
}

}  // namespace brae::app
