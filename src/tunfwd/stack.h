#pragma once
// The user-space stack over the device: a NAT in front of the kernel's own TCP (segments are
// rewritten towards a listener of the stack, which hands each accepted connection to the flow
// handler) and UDP answered in user space, one flow per application socket.

#include <chrono>
#include <memory>
#include <optional>

#include "base/addr.h"
#include "base/error.h"
#include "tunfwd/device.h"
#include "tunfwd/packet.h"

namespace brae::tunfwd {

// The adapter's address, and the address the rewritten segments come from: the other usable
// host of the adapter's /30, routed through the adapter and not local.
inline constexpr std::uint32_t kAdapterAddress = Ipv4(172, 19, 0, 1);
inline constexpr std::uint32_t kFakeSource = Ipv4(172, 19, 0, 2);

struct StackSettings {
  int port = 0;  // the entry listener's
  std::chrono::seconds udpTimeout{300};
  std::optional<base::IP> resolver;  // where every name lookup goes; none: where it was sent
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Starts reading the device and accepting flows.
  virtual base::Error Start() = 0;
  // Ends every flow and waits for their tasks; the device stays open.
  virtual base::Error Close() = 0;
};

// The device must outlive the stack.
base::Result<std::unique_ptr<Stack>> CreateStack(Device& device, const StackSettings& settings);

}  // namespace brae::tunfwd
