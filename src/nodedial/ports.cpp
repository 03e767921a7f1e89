#include "nodedial/ports.h"

#include <chrono>

#include "nodedial/socket.h"

namespace brae::nodedial {

using namespace std::chrono_literals;

portAllocator::portAllocator()
    : portAllocator(
          kFirstPort, kPortCount,
          [] {
            // Separate runs of the program start at different ports.
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
          },
          CanListen) {}

portAllocator::portAllocator(int first, int count, Seed seed, Free free)
    : first_(first), count_(count), seed_(std::move(seed)), free_(std::move(free)) {}

int portAllocator::Next() {
  std::lock_guard lock(portMu_);
  if (portNext_ == 0) portNext_ = first_ + static_cast<int>(((seed_() % count_) + count_) % count_);
  for (int i = 0; i < count_; ++i) {
    const int port = portNext_;
    portNext_ = port + 1 == first_ + count_ ? first_ : port + 1;
    if (free_(port)) return port;
  }
  return portNext_;
}

base::Error waitPort(const base::Context& ctx, int port, base::Duration limit) {
  const auto deadline = base::Context::Clock::now() + limit;
  while (!ctx.Done()) {
    if (base::Context::Clock::now() > deadline) {
      return base::Errorf("port %d did not open within %v", port, limit);
    }
    if (Socket::Connect(ctx, port, 200ms).ok()) return {};
    ctx.WaitFor(20ms);
  }
  return ctx.Err();
}

}  // namespace brae::nodedial
