#pragma once
// A small blocking TCP socket on 127.0.0.1 for the control layer: connects and reads with
// timeouts, deadlines and cancellation by context. Internal to the package and its tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace brae::nodedial {

class Socket {
 public:
  using Clock = base::Context::Clock;

  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Connects to 127.0.0.1:`port`, giving up after `timeout` or when `ctx` ends.
  static base::Result<Socket> Connect(const base::Context& ctx, int port, base::Duration timeout);

  // Later reads and writes fail with an "i/o timeout" error after `deadline`.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Each returns early with an error when `ctx` ends; once the context's deadline has passed,
  // that error wraps base::ErrDeadlineExceeded.
  base::Error WriteAll(const base::Context& ctx, std::string_view bytes);
  base::Error ReadFull(const base::Context& ctx, std::byte* out, std::size_t n);
  // Reads what is available (at least one byte); an empty result means the peer closed.
  base::Result<std::string> ReadSome(const base::Context& ctx, std::size_t max);

  bool valid() const { return fd_ != kInvalid; }

 private:
  friend class Listener;
#ifdef _WIN32
  using Handle = std::uintptr_t;
  static constexpr Handle kInvalid = ~Handle{0};
#else
  using Handle = int;
  static constexpr Handle kInvalid = -1;
#endif
  explicit Socket(Handle fd) : fd_(fd) {}
  // Waits until the socket is readable (or writable); an error on deadline or cancellation.
  base::Error waitReady(const base::Context& ctx, bool forWrite, std::string_view op);

  Handle fd_ = kInvalid;
  std::optional<Clock::time_point> deadline_;
};

// A TCP listener on 127.0.0.1.
class Listener {
 public:
  // Port 0 chooses a free port. A taken port fails with "... address already in use".
  static base::Result<Listener> Listen(int port);
  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  int Port() const { return port_; }
  // Waits for a connection until `ctx` ends.
  base::Result<Socket> Accept(const base::Context& ctx);

 private:
  Socket sock_;
  int port_ = 0;
};

// Whether a listener can be opened on 127.0.0.1:`port` right now (it is closed at once).
bool CanListen(int port);

}  // namespace brae::nodedial
