// GNOME's proxy settings seen as the three values of winProxyKey:
//   ProxyEnable   <-> org.gnome.system.proxy mode: 0 'none', 1 'manual', 2 'auto'
//   ProxyServer   <-> the hosts and ports of the http, https, ftp and socks schemas, written as
//                     "http=host:port;socks=host:port" (only schemes with a host; absent when none)
//   ProxyOverride <-> ignore-hosts, joined with ";"
// GNOME's manual mode uses every scheme that has a host, so writing a server clears the hosts
// of the schemes it does not name.

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "platform/linux/gvariant_text.h"
#include "platform/process.h"
#include "platform/proxy_settings.h"

namespace brae::platform {
namespace {

constexpr std::chrono::milliseconds kGsettingsTimeout{5'000};
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr std::array<std::string_view, 3> kModes{"none", "manual", "auto"};
constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "ftp", "socks"};

// GNOME's default port of a scheme, which a scheme without a host keeps as it is.
std::int64_t DefaultPort(std::string_view scheme) { return scheme == "http" ? 8080 : 0; }

std::string SchemaOf(std::string_view scheme) { return std::string(kProxySchema) + "." + std::string(scheme); }

struct Endpoint {
  std::string host;
  std::int64_t port = 0;
};

// The values of the proxy schemas as `gsettings list-recursively` prints them.
class Snapshot {
 public:
  explicit Snapshot(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  base::Result<std::string> Text(const std::string& schema, const std::string& key) const {
    const auto raw = Raw(schema, key);
    if (!raw.ok()) return raw.error();
    auto value = gvariant::ParseString(*raw);
    if (!value) return base::Errorf("platform: gsettings %s %s: unreadable value %q", schema, key, *raw);
    return std::move(*value);
  }

  base::Result<std::int64_t> Int(const std::string& schema, const std::string& key) const {
    const auto raw = Raw(schema, key);
    if (!raw.ok()) return raw.error();
    const auto value = gvariant::ParseInt(*raw);
    if (!value) return base::Errorf("platform: gsettings %s %s: unreadable value %q", schema, key, *raw);
    return *value;
  }

  base::Result<std::vector<std::string>> Texts(const std::string& schema, const std::string& key) const {
    const auto raw = Raw(schema, key);
    if (!raw.ok()) return raw.error();
    auto value = gvariant::ParseStringArray(*raw);
    if (!value) return base::Errorf("platform: gsettings %s %s: unreadable value %q", schema, key, *raw);
    return std::move(*value);
  }

  base::Result<Endpoint> EndpointOf(std::string_view scheme) const {
    const auto host = Text(SchemaOf(scheme), "host");
    if (!host.ok()) return host.error();
    const auto port = Int(SchemaOf(scheme), "port");
    if (!port.ok()) return port.error();
    return Endpoint{*host, *port};
  }

 private:
  base::Result<std::string> Raw(const std::string& schema, const std::string& key) const {
    const auto found = values_.find(schema + " " + key);
    if (found == values_.end()) return base::Errorf("platform: gsettings has no %s %s", schema, key);
    return found->second;
  }

  std::map<std::string, std::string> values_;
};

bool ParsePort(std::string_view text, std::int64_t& port) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() && port >= 0 && port <= 65535;
}

base::Result<std::map<std::string, Endpoint>> ParseServer(const std::string& text) {
  std::map<std::string, Endpoint> wanted;
  for (const auto& part : base::Split(text, ";")) {
    const std::string_view entry = base::TrimSpace(part);
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    const auto colon = entry.rfind(':');
    const std::string scheme = equals == std::string_view::npos ? "" : std::string(entry.substr(0, equals));
    std::int64_t port = 0;
    const bool known = std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
    if (!known || colon == std::string_view::npos || colon < equals ||
        !ParsePort(entry.substr(colon + 1), port)) {
      return base::Errorf("platform: gsettings: unsupported proxy server entry %q", std::string(entry));
    }
    wanted[scheme] = Endpoint{std::string(entry.substr(equals + 1, colon - equals - 1)), port};
  }
  return wanted;
}

// Every gsettings call is a process of its own, tens of milliseconds each, so one look at the
// store answers one read of each value: the three reads of a change (or of the check when the
// key opens) take one process, and a value asked for again gets a fresh look. A write of the
// server looks afresh too, unless it follows the check of a mode just written.
class GsettingsKey final : public winProxyKey {
 public:
  // A fresh look, which then answers one read of each value.
  base::Result<Snapshot> Read() const {
    auto snapshot = ReadFresh();
    if (snapshot.ok()) {
      kept_ = *snapshot;
      served_.clear();
    }
    return snapshot;
  }

  base::Result<std::uint64_t> GetIntegerValue(const std::string& name) override {
    justChecked_ = false;
    if (name != "ProxyEnable") return NoValue(name);
    const auto snapshot = Current(name);
    if (!snapshot.ok()) return snapshot.error();
    const auto mode = snapshot->Text(kProxySchema, "mode");
    if (!mode.ok()) return mode.error();
    for (std::size_t i = 0; i < kModes.size(); ++i) {
      if (*mode == kModes[i]) return static_cast<std::uint64_t>(i);
    }
    return base::Errorf("platform: gsettings: unknown proxy mode %q", *mode);
  }

  base::Result<std::string> GetStringValue(const std::string& name) override {
    justChecked_ = false;
    const auto snapshot = Current(name);
    if (!snapshot.ok()) return snapshot.error();
    if (name == "ProxyServer") {
      std::vector<std::string> entries;
      for (const auto scheme : kSchemes) {
        const auto endpoint = snapshot->EndpointOf(scheme);
        if (!endpoint.ok()) return endpoint.error();
        if (endpoint->host.empty()) continue;
        entries.push_back(base::Sprintf("%s=%s:%d", scheme, endpoint->host, endpoint->port));
      }
      if (entries.empty()) return base::Error("platform: gsettings: no proxy server is set");
      return Join(entries);
    }
    if (name == "ProxyOverride") {
      const auto hosts = snapshot->Texts(kProxySchema, "ignore-hosts");
      if (!hosts.ok()) return hosts.error();
      return Join(*hosts);
    }
    return NoValue(name);
  }

  base::Error SetDWordValue(const std::string& name, std::uint32_t value) override {
    justChecked_ = false;
    if (name != "ProxyEnable") return NoValue(name);
    if (value >= kModes.size()) return base::Errorf("platform: gsettings: no proxy mode %d", value);
    if (auto err = Set(kProxySchema, "mode", gvariant::String(kModes[value]))) return err;
    // Without a session bus gsettings falls back to a backend that keeps nothing (memory, or a
    // dconf that cannot commit) and still exits 0: only a fresh read shows what others will see.
    const auto snapshot = Read();
    if (!snapshot.ok()) return snapshot.error();
    const auto mode = snapshot->Text(kProxySchema, "mode");
    if (!mode.ok()) return mode.error();
    if (*mode != kModes[value]) {
      return base::Errorf("platform: gsettings: the proxy mode %q was not saved (no settings backend here)",
                          std::string(kModes[value]));
    }
    justChecked_ = true;
    return {};
  }

  base::Error SetStringValue(const std::string& name, const std::string& value) override {
    if (name == "ProxyServer") return SetServer(value);
    justChecked_ = false;
    if (name == "ProxyOverride") {
      // "<local>" is a Windows notion with no GNOME counterpart.
      std::vector<std::string> hosts;
      for (const auto& part : base::Split(value, ";")) {
        const auto host = base::TrimSpace(part);
        if (!host.empty() && host != "<local>") hosts.emplace_back(host);
      }
      return Set(kProxySchema, "ignore-hosts", gvariant::StringArray(hosts));
    }
    return NoValue(name);
  }

  base::Error DeleteValue(const std::string& name) override {
    if (name == "ProxyServer") return SetServer("");
    justChecked_ = false;
    if (name == "ProxyOverride") return Reset(kProxySchema, "ignore-hosts");
    if (name == "ProxyEnable") return Reset(kProxySchema, "mode");
    return NoValue(name);
  }

 private:
  // The last look when it has not answered a read of `name` yet, else a fresh one.
  base::Result<Snapshot> Current(const std::string& name) const {
    if (!kept_ || served_.contains(name)) {
      if (auto fresh = Read(); !fresh.ok()) return fresh.error();
    }
    served_.insert(name);
    return *kept_;
  }

  base::Result<Snapshot> ReadFresh() const {
    const auto run = RunHidden("gsettings", {"list-recursively", kProxySchema}, kGsettingsTimeout);
    if (!run.ok()) return base::Errorf("platform: gsettings: %w", run.error());
    if (run->exit_code != 0) {
      return base::Errorf("platform: gsettings: no proxy settings of GNOME here (exit status %d)", run->exit_code);
    }
    std::map<std::string, std::string> values;
    for (const auto& line : base::Split(run->output, "\n")) {
      const auto first = line.find(' ');
      const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
      if (second == std::string::npos) continue;
      values[line.substr(0, second)] = line.substr(second + 1);
    }
    return Snapshot(std::move(values));
  }

  static base::Error NoValue(const std::string& name) {
    return base::Errorf("platform: gsettings: no proxy value %q", name);
  }

  static std::string Join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
      if (!joined.empty()) joined += ';';
      joined += part;
    }
    return joined;
  }

  static base::Error Run(const std::vector<std::string>& args) {
    const auto run = RunHidden("gsettings", args, kGsettingsTimeout);
    if (!run.ok()) return base::Errorf("platform: gsettings: %w", run.error());
    if (run->exit_code != 0) {
      return base::Errorf("platform: gsettings %s %s %s failed (exit status %d)", args[0], args[1], args[2],
                          run->exit_code);
    }
    return {};
  }
  // After a write the next read looks afresh.
  base::Error Set(const std::string& schema, const std::string& key, const std::string& value) const {
    kept_.reset();
    return Run({"set", schema, key, value});
  }
  base::Error Reset(const std::string& schema, const std::string& key) const {
    kept_.reset();
    return Run({"reset", schema, key});
  }

  // Points each scheme at its entry; schemes without one lose their host (and the port that
  // went with it), because manual mode would use them too. Unchanged settings are not written.
  base::Error SetServer(const std::string& text) {
    const bool checked = std::exchange(justChecked_, false);
    const auto wanted = ParseServer(text);
    if (!wanted.ok()) return wanted.error();
    const auto snapshot = checked && kept_ ? *kept_ : Read();
    if (!snapshot.ok()) return snapshot.error();
    for (const auto scheme : kSchemes) {
      const auto current = snapshot->EndpointOf(scheme);
      if (!current.ok()) return current.error();
      const auto entry = wanted->find(std::string(scheme));
      if (entry == wanted->end()) {
        // A port without its host (left by an end between the two resets) goes too.
        if (current->host.empty() && (current->port == 0 || current->port == DefaultPort(scheme))) continue;
        if (auto err = Reset(SchemaOf(scheme), "host")) return err;
        if (auto err = Reset(SchemaOf(scheme), "port")) return err;
        continue;
      }
      if (current->host != entry->second.host) {
        if (auto err = Set(SchemaOf(scheme), "host", gvariant::String(entry->second.host))) return err;
      }
      if (current->port != entry->second.port) {
        if (auto err = Set(SchemaOf(scheme), "port", std::to_string(entry->second.port))) return err;
      }
    }
    return {};
  }

  mutable std::optional<Snapshot> kept_;
  mutable std::set<std::string> served_;  // the values kept_ has answered
  bool justChecked_ = false;              // kept_ is the check of the mode the last call wrote
};

}  // namespace

base::Result<std::unique_ptr<winProxyKey>> OpenProxyKey() {
  auto key = std::make_unique<GsettingsKey>();
  if (const auto snapshot = key->Read(); !snapshot.ok()) return snapshot.error();
  std::unique_ptr<winProxyKey> opened = std::move(key);
  return opened;
}

void RefreshProxySettings() {}

}  // namespace brae::platform
