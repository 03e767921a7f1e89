#include "corehost/platform.h"

#include <cstdio>

namespace brae::corehost {

std::string stringIter::Next() {
  if (!HasNext()) return {};
  return items_[idx_++];
}

std::optional<NetworkInterface> ifaceIter::Next() {
  if (!HasNext()) return std::nullopt;
  return items_[idx_++];
}

base::Error Platform::AutoDetectInterfaceControl(std::intptr_t /*socket*/) { return {}; }

void Platform::ClearDNSCache() {}

base::Error Platform::CloseDefaultInterfaceMonitor(InterfaceUpdateListener* /*listener*/) {
  return {};
}

base::Result<int> Platform::FindConnectionOwner(int /*protocol*/, const std::string& /*sourceAddress*/,
                                                int /*sourcePort*/,
                                                const std::string& /*destinationAddress*/,
                                                int /*destinationPort*/) {
  return -1;
}

ifaceIter Platform::GetInterfaces() { return emptyIfaces_; }

bool Platform::IncludeAllNetworks() { return false; }

std::shared_ptr<DNSTransport> Platform::LocalDNSTransport() { return nullptr; }

base::Result<int> Platform::OpenTun(const TunOptions& /*options*/) { return -1; }

base::Result<std::string> Platform::PackageNameByUid(int /*uid*/) { return std::string(); }

std::optional<WIFIState> Platform::ReadWIFIState() { return std::nullopt; }

base::Error Platform::SendNotification(const std::string& /*title*/, const std::string& /*body*/) {
  return {};
}

base::Error Platform::StartDefaultInterfaceMonitor(InterfaceUpdateListener* /*listener*/) {
  return {};
}

stringIter Platform::SystemCertificates() { return emptyStrings_; }

base::Result<int> Platform::UIDByPackageName(const std::string& /*packageName*/) { return -1; }

bool Platform::UnderNetworkExtension() { return false; }

bool Platform::UsePlatformAutoDetectInterfaceControl() { return false; }

bool Platform::UseProcFS() { return false; }

void Platform::WriteLog(const std::string& message) {
  if (!LogToStderr) return;
  // One write per line so that lines of concurrent instances do not interleave.
  const std::string line = "[core] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brae::corehost
