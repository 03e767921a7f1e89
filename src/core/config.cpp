#include "core/config.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "core/check.h"
#include "core/registry.h"

namespace brae::core {
namespace {

constexpr std::array<std::string_view, 7> kLogLevels{"trace", "debug", "info", "warn",
                                                     "error", "fatal", "panic"};

int levelRank(std::string_view level) {
  const auto it = std::find(kLogLevels.begin(), kLogLevels.end(), level);
  if (it == kLogLevels.end()) return levelRank("info");
  return static_cast<int>(it - kLogLevels.begin());
}

base::Error withPrefix(std::string_view prefix, const base::Error& err) {
  return base::Error::Wrap("core: " + std::string(prefix) + err.Text(), err);
}

base::Error parseLog(const nlohmann::json& doc, Config& config) {
  MemberCheck check(doc);
  check.Object("log", Presence::optional, [](MemberCheck& log) {
    log.Only({"level"}).Satisfies("level", [](const nlohmann::json& level) -> std::string {
      if (!level.is_string()) return "must be a string";
      if (!KnownLogLevel(level.get_ref<const std::string&>())) {
        return "unknown level " + base::Quote(level.get_ref<const std::string&>());
      }
      return {};
    });
  });
  if (check.error()) return check.error();
  if (const auto log = doc.find("log"); log != doc.end()) {
    config.logLevel = log->value("level", config.logLevel);
  }
  return {};
}

base::Error parseExperimental(const nlohmann::json& doc, Config& config) {
  MemberCheck check(doc);
  check.Object("experimental", Presence::optional, [](MemberCheck& experimental) {
    experimental.Only({"cache_file"}).Object("cache_file", Presence::optional, [](MemberCheck& cache) {
      cache.Only({"enabled", "path"})
          .Bool("enabled", Presence::optional)
          .String("path", Presence::optional)
          .Satisfies("path", [](const nlohmann::json& path) -> std::string {
            const auto& text = path.get_ref<const std::string&>();
            if (text.empty()) return "must not be empty";
            if (text.find('\0') != std::string::npos) return "must not contain NUL";
            return {};
          });
    });
  });
  if (check.error()) return check.error();
  const auto experimental = doc.find("experimental");
  if (experimental == doc.end()) return {};
  const auto cache = experimental->find("cache_file");
  if (cache == experimental->end()) return {};
  config.cacheFile.enabled = cache->value("enabled", false);
  config.cacheFile.path = cache->value("path", std::string());
  return {};
}

// "type" and "tag", common to every inbound and outbound; the type's own check does the rest.
template <typename Lookup>
base::Error checkEntry(const nlohmann::json& entry, std::string_view kind, Lookup lookup,
                       std::set<std::string>& tags) {
  if (!entry.is_object()) return base::Error(": must be an object");
  MemberCheck common(entry);
  common.String("type", Presence::nonEmpty).String("tag", Presence::optional);
  if (common.error()) return base::Error("." + common.error().Text());
  const auto& type = entry["type"].get_ref<const std::string&>();
  const auto* known = lookup(type);
  if (known == nullptr) {
    return base::Errorf(".type: unknown %s type %q", kind, type);
  }
  if (const auto tag = entry.find("tag"); tag != entry.end()) {
    const auto& text = tag->get_ref<const std::string&>();
    if (!tags.insert(text).second) return base::Errorf(".tag: duplicate tag %q", text);
  }
  if (auto err = known->check(entry)) return base::Error::Wrap("." + err.Text(), err);
  return {};
}

template <typename Lookup>
base::Error parseList(const nlohmann::json& doc, std::string_view name, std::string_view kind,
                      bool required, Lookup lookup, std::vector<nlohmann::json>& out) {
  const auto list = doc.find(name);
  if (list == doc.end()) {
    if (required) return base::Errorf("core: %s: missing", name);
    return {};
  }
  if (!list->is_array()) return base::Errorf("core: %s: must be a list", name);
  if (required && list->empty()) return base::Errorf("core: %s: must not be empty", name);
  std::set<std::string> tags;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& entry = (*list)[i];
    if (auto err = checkEntry(entry, kind, lookup, tags)) {
      return withPrefix(base::Sprintf("%s[%d]", name, i), err);
    }
    out.push_back(entry);
  }
  return {};
}

}  // namespace

bool KnownLogLevel(std::string_view level) {
  return std::find(kLogLevels.begin(), kLogLevels.end(), level) != kLogLevels.end();
}

bool LogLevelPasses(std::string_view level, std::string_view minimum) {
  return levelRank(level) >= levelRank(minimum);
}

base::Result<Config> ParseConfig(std::string_view text, const Registry& registry) {
  const auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return base::Error("core: configuration is not valid JSON");
  const nlohmann::json& doc = parsed.value();
  if (!doc.is_object()) return base::Error("core: configuration must be a JSON object");

  MemberCheck top(doc);
  top.Only({"log", "experimental", "inbounds", "outbounds"});
  if (top.error()) return withPrefix("", top.error());

  Config config;
  if (auto err = parseLog(doc, config)) return withPrefix("", err);
  if (auto err = parseExperimental(doc, config)) return withPrefix("", err);
  const auto inbound = [&registry](std::string_view type) { return registry.Inbound(type); };
  const auto outbound = [&registry](std::string_view type) { return registry.Outbound(type); };
  if (auto err = parseList(doc, "inbounds", "inbound", false, inbound, config.inbounds)) return err;
  if (auto err = parseList(doc, "outbounds", "outbound", true, outbound, config.outbounds)) {
    return err;
  }
  return config;
}

}  // namespace brae::core
