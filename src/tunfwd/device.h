#pragma once
// The virtual adapter: created with the forwarder's settings, started (link, routes, DNS),
// read and written one packet at a time, and closed, which undoes everything it set up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunfwd/packet.h"
#include "tunfwd/routes.h"

namespace brae::tunfwd {

// The device settings of the forwarder; anything not here is off.
struct DeviceSettings {
  std::string name = "Brae";
  std::string ipv4 = "172.19.0.1/30";
  std::string ipv6 = "fdfe:dcba:9876::1/126";
  int mtu = 1280;
  bool autoRoute = true;
  bool strictRoute = false;
  std::vector<std::string> dns{"1.1.1.1", "8.8.8.8"};
  std::vector<Prefix4> excluded;
};

// A frame as the device reads and writes it: a header of HeaderSize() bytes (the offload
// information, see below), then the IP packet.
class Device {
 public:
  virtual ~Device() = default;
  // Link up, routes, DNS.
  virtual base::Error Start() = 0;
  // Blocks until a frame arrives (its size), `wait` passes or Interrupt() is called (0).
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> frame, std::chrono::milliseconds wait) = 0;
  virtual base::Error Write(std::span<const std::uint8_t> frame) = 0;
  // Makes the pending and every later Read return 0.
  virtual void Interrupt() = 0;
  // Routes, DNS and the adapter itself go; the second call does nothing.
  virtual base::Error Close() = 0;
  virtual std::size_t HeaderSize() const = 0;
};

// The offload header in front of each frame on Linux (struct virtio_net_hdr, host byte
// order): flags, GSO type, header length, GSO size, checksum start and offset.
inline constexpr std::size_t kVnetHeaderSize = 10;
// Whether the header says the transport checksum is partial (the kernel completes it).
bool ChecksumPartial(std::span<const std::uint8_t> header);

base::Result<std::unique_ptr<Device>> CreateDevice(const DeviceSettings& settings);

// Whether an adapter of this name, or its driver, is still on the computer (Windows: Wintun's
// adapter or its loaded driver; elsewhere the device goes with its process, so never).
base::Result<bool> AdapterLeft(const std::string& name);
// Removes what AdapterLeft finds (with administrator rights on Windows).
base::Error RemoveAdapter(const std::string& name);

}  // namespace brae::tunfwd
