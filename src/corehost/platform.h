#pragma once
// The host adapter that the proxy core calls back into. The node instances use the core only
// as a SOCKS-to-node relay, so nearly every platform service answers "not available".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brae::corehost {

// One network interface as the core describes it.
struct NetworkInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<std::string> addresses;  // prefixes such as "192.0.2.1/24"
};

struct WIFIState {
  std::string ssid;
  std::string bssid;
};

// Options of a TUN device the core asks for.
struct TunOptions {
  std::string name;
  int mtu = 0;
};

// Receives default-interface changes from a monitor.
class InterfaceUpdateListener {
 public:
  virtual ~InterfaceUpdateListener() = default;
  virtual void UpdateDefaultInterface(const std::string& name, int index) = 0;
};

// A DNS transport the platform may offer the core.
class DNSTransport {
 public:
  virtual ~DNSTransport() = default;
};

class stringIter {
 public:
  stringIter() = default;
  explicit stringIter(std::vector<std::string> items) : items_(std::move(items)) {}
  bool HasNext() const { return idx_ < items_.size(); }
  // The next item, or an empty string when exhausted.
  std::string Next();

 private:
  std::vector<std::string> items_;
  std::size_t idx_ = 0;
};

class ifaceIter {
 public:
  ifaceIter() = default;
  explicit ifaceIter(std::vector<NetworkInterface> items) : items_(std::move(items)) {}
  bool HasNext() const { return idx_ < items_.size(); }
  // The next record, or none when exhausted.
  std::optional<NetworkInterface> Next();

 private:
  std::vector<NetworkInterface> items_;
  std::size_t idx_ = 0;
};

// The core's host interface, in the core's order. A socket handle is the platform's native
// socket value.
class Host {
 public:
  virtual ~Host() = default;
  virtual base::Error AutoDetectInterfaceControl(std::intptr_t socket) = 0;
  virtual void ClearDNSCache() = 0;
  virtual base::Error CloseDefaultInterfaceMonitor(InterfaceUpdateListener* listener) = 0;
  virtual base::Result<int> FindConnectionOwner(int protocol, const std::string& sourceAddress,
                                                int sourcePort, const std::string& destinationAddress,
                                                int destinationPort) = 0;
  virtual ifaceIter GetInterfaces() = 0;
  virtual bool IncludeAllNetworks() = 0;
  virtual std::shared_ptr<DNSTransport> LocalDNSTransport() = 0;
  virtual base::Result<int> OpenTun(const TunOptions& options) = 0;
  virtual base::Result<std::string> PackageNameByUid(int uid) = 0;
  virtual std::optional<WIFIState> ReadWIFIState() = 0;
  virtual base::Error SendNotification(const std::string& title, const std::string& body) = 0;
  virtual base::Error StartDefaultInterfaceMonitor(InterfaceUpdateListener* listener) = 0;
  virtual stringIter SystemCertificates() = 0;
  virtual base::Result<int> UIDByPackageName(const std::string& packageName) = 0;
  virtual bool UnderNetworkExtension() = 0;
  virtual bool UsePlatformAutoDetectInterfaceControl() = 0;
  virtual bool UseProcFS() = 0;
  virtual void WriteLog(const std::string& message) = 0;
};

// The host adapter for one node instance; create a new one per instance.
class Platform final : public Host {
 public:
  explicit Platform(bool logToStderr = false) : LogToStderr(logToStderr) {}

  const bool LogToStderr;  // forward the core's log lines to standard error

  base::Error AutoDetectInterfaceControl(std::intptr_t socket) override;
  void ClearDNSCache() override;
  base::Error CloseDefaultInterfaceMonitor(InterfaceUpdateListener* listener) override;
  base::Result<int> FindConnectionOwner(int protocol, const std::string& sourceAddress,
                                        int sourcePort, const std::string& destinationAddress,
                                        int destinationPort) override;
  ifaceIter GetInterfaces() override;
  bool IncludeAllNetworks() override;
  std::shared_ptr<DNSTransport> LocalDNSTransport() override;
  base::Result<int> OpenTun(const TunOptions& options) override;
  base::Result<std::string> PackageNameByUid(int uid) override;
  std::optional<WIFIState> ReadWIFIState() override;
  base::Error SendNotification(const std::string& title, const std::string& body) override;
  base::Error StartDefaultInterfaceMonitor(InterfaceUpdateListener* listener) override;
  stringIter SystemCertificates() override;
  base::Result<int> UIDByPackageName(const std::string& packageName) override;
  bool UnderNetworkExtension() override;
  bool UsePlatformAutoDetectInterfaceControl() override;
  bool UseProcFS() override;
  void WriteLog(const std::string& message) override;

 private:
  const stringIter emptyStrings_;
  const ifaceIter emptyIfaces_;
};

}  // namespace brae::corehost
