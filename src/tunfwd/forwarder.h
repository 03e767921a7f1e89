#pragma once
// The TUN forwarder: a virtual adapter that captures the machine's traffic (automatic routing
// minus the excluded ranges) and a user-space stack that carries every flow into the local
// SOCKS5 entry port, TCP as CONNECT and UDP through an association.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunfwd/device.h"
#include "tunfwd/stack.h"

namespace brae::tunfwd {

class Forwarder {
 public:
  // Port 1..65535, else "tunfwd: invalid socks port" and nothing is created. The bypass
  // entries that are IPv4 prefixes are routed around the adapter.
  static base::Result<std::unique_ptr<Forwarder>> Open(int port, const std::vector<std::string>& bypass);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Stops the stack, then the device; the stack's error if any, else the device's. The second
  // call does nothing.
  base::Error Close();

 private:
  Forwarder(std::unique_ptr<Device> dev, std::unique_ptr<Stack> stack);
  std::unique_ptr<Device> dev_;
  std::unique_ptr<Stack> stack_;
};

// The settings Open gives the device for a bypass list.
DeviceSettings ForwarderDeviceSettings(const std::vector<std::string>& bypass);

}  // namespace brae::tunfwd
