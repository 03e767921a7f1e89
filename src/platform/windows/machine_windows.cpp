#include <string>
#include <vector>

#include "platform/machine.h"

namespace brae::platform {
namespace {

const std::vector<std::string> kGUIDQuery = {"query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"};
constexpr const char* kVersionKey = R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

std::vector<std::string> cimQuery(const std::string& cim_class, const std::string& property) {
  return {"-NoProfile", "-Command", "(Get-CimInstance " + cim_class + ")." + property};
}

std::string windowsGUID() {
  const std::string output = commandLine("reg", kGUIDQuery);
  const auto at = output.find_last_of(" \t\r\n");
  return at == std::string::npos ? output : output.substr(at + 1);
}

std::string windowsSMBIOS() {
  return smbiosValue(commandLine("powershell", cimQuery("Win32_ComputerSystemProduct", "UUID")));
}

std::string windowsVersion() {
  const std::string product = regValue(commandLine("reg", {"query", kVersionKey, "/v", "ProductName"}));
  const std::string build = regValue(commandLine("reg", {"query", kVersionKey, "/v", "CurrentBuild"}));
  if (!product.empty() && !build.empty()) return product + " " + build;
  return product.empty() ? build : product;
}

}  // namespace

MachineProfile machineProfile() {
  const std::string guid = windowsGUID();
  const std::string smbios = windowsSMBIOS();
  const std::string model = commandLine("powershell", cimQuery("Win32_ComputerSystem", "Model"));
  return assembleProfile(guid, smbios, model, windowsVersion());
}

}  // namespace brae::platform
