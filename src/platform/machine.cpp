#include "platform/machine.h"

#include <chrono>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace brae::platform {
namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(15);
constexpr std::size_t kShortestUUID = 8;
constexpr std::string_view kNoUUID = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The first line of a small file, trimmed; empty when it cannot be read.
std::string fileValue(const std::filesystem::path& path) {
  const auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return {};
  const std::string_view text = *bytes;
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

// PRETTY_NAME of an os-release file, without its quotes.
std::string osReleaseName(const std::filesystem::path& path) {
  const auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return {};
  for (const auto& line : base::Split(*bytes, "\n")) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = base::TrimSpace(std::string_view(line).substr(kKey.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string smbiosValue(std::string_view uuid) {
  const std::string_view trimmed = base::TrimSpace(uuid);
  if (trimmed.size() < kShortestUUID || base::EqualFoldASCII(trimmed, kNoUUID)) return {};
  return std::string(trimmed);
}

std::string regValue(std::string_view output) {
  constexpr std::string_view kType = "REG_SZ";
  if (const auto at = output.find(kType); at != std::string_view::npos) {
    return std::string(base::TrimSpace(output.substr(at + kType.size())));
  }
  const auto all = fields(output);
  return all.empty() ? std::string() : all.back();
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  const auto result = RunHidden(program, args, kCommandTimeout);
  if (!result.ok() || result->exit_code != 0) return {};
  return std::string(base::TrimSpace(result->output));
}

MachineProfile assembleProfile(const std::string& guid, const std::string& smbios, const std::string& model,
                               const std::string& os) {
  MachineProfile profile;
  profile.machineID = guid;
  profile.traits["app"] = "desktop";
  if (!guid.empty()) profile.signals["machine_guid"] = guid;
  if (const auto uuid = smbiosValue(smbios); !uuid.empty()) profile.signals["smbios"] = uuid;
  if (!model.empty()) profile.traits["model"] = model;
  if (!os.empty()) profile.traits["os"] = os;
  return profile;
}

MachineProfile linuxProfile(const std::filesystem::path& root) {
  std::string id = fileValue(root / "etc/machine-id");
  if (id.empty()) id = fileValue(root / "var/lib/dbus/machine-id");
  const auto dmi = root / "sys/class/dmi/id";
  const std::string name = osReleaseName(root / "etc/os-release");
  const std::string kernel = fileValue(root / "proc/sys/kernel/osrelease");
  std::string os = name;
  if (!kernel.empty()) os = os.empty() ? kernel : os + " " + kernel;
  return assembleProfile(id, fileValue(dmi / "product_uuid"), fileValue(dmi / "product_name"), os);
}

}  // namespace brae::platform
