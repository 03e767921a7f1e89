#pragma once
// The few socket calls of the stack: its listener on the adapter's address and the
// application connections it accepts, written once for each system.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "tunfwd/packet.h"

namespace brae::tunfwd::sock {

#ifdef _WIN32
using Handle = std::uintptr_t;  // SOCKET
#else
using Handle = int;
#endif

struct Listener {
  Handle handle;
  std::uint16_t port;  // chosen by the system
};
// A TCP listener on `address` (host byte order) and a free port.
base::Result<Listener> Listen(std::uint32_t address, int backlog);

struct Accepted {
  Handle handle;
  Endpoint peer;  // IPv4 only; zero for anything else
};
// Blocks for the next connection; fails once ShutdownBoth ended it.
base::Result<Accepted> Accept(Handle listener);

// Returns 0 at the end of the stream.
base::Result<std::size_t> Receive(Handle socket, std::span<std::uint8_t> buffer);
base::Error SendAll(Handle socket, std::span<const std::uint8_t> data);
// Ends our direction; a connection that is already gone is not an error.
base::Error ShutdownWrite(Handle socket);
// Ends both directions and wakes a Receive blocked on another thread (later ones fail at
// once). On a listener it ends an Accept that is waiting already.
void ShutdownBoth(Handle socket);
// Makes Close reset the connection instead of ending it in order.
void ResetOnClose(Handle socket);
void NoDelay(Handle socket);
void Close(Handle socket);

// Lets the system's firewall pass connections to the stack's listener, for as long as the
// object lives (a no-op where the firewall does not filter the adapter's own traffic).
class InboundPermit {
 public:
  InboundPermit(std::uint32_t address, std::uint16_t port);
  ~InboundPermit();
  InboundPermit(const InboundPermit&) = delete;
  InboundPermit& operator=(const InboundPermit&) = delete;

 private:
  [[maybe_unused]] bool granted_ = false;
};

}  // namespace brae::tunfwd::sock
