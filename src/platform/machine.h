#pragma once
// The machine profile that binds a guest session to this computer: a machine id, identifying
// signals and descriptive traits. Nothing here fails: a value that cannot be read is left out.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brae::platform {

struct MachineProfile {
  std::string machineID;                       // empty when unknown
  std::map<std::string, std::string> signals;  // "machine_guid", "smbios"; only non-empty values
  std::map<std::string, std::string> traits;   // "app" always; "model", "os" when known

  // Callers skip their request when this holds.
  bool Empty() const { return machineID.empty() && signals.empty(); }
};

// Reads the profile of this computer afresh (Windows: registry and system management queries in
// hidden child processes; Linux: the machine id and DMI files).
MachineProfile machineProfile();

// Puts the profile together from its values; an `smbios` that is no real UUID is dropped.
MachineProfile assembleProfile(const std::string& guid, const std::string& smbios, const std::string& model,
                               const std::string& os);

// The SMBIOS system UUID when it is a real one; empty for short values and for the all-F UUID
// of boards without one.
std::string smbiosValue(std::string_view uuid);

// The value in the output of a registry query: the text after "REG_SZ", else the last field.
std::string regValue(std::string_view output);

// The standard output of a hidden child process, trimmed; empty when it cannot be started or
// exits with an error.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

// The profile from the files of a Linux file system mounted at `root` ("/" for this machine).
MachineProfile linuxProfile(const std::filesystem::path& root);

}  // namespace brae::platform
