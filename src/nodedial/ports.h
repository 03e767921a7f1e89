#pragma once
// Local ports of the core instances (internal to the package and its tests).

#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace brae::nodedial {

inline constexpr int kFirstPort = 19100;
inline constexpr int kPortCount = 100;  // 19100..19199

// Hands out ports in turn over [first, first+count), skipping ports that cannot be listened
// on, so two dials at once get different ports even before either has bound its port.
class portAllocator {
 public:
  using Seed = std::function<long long()>;     // start offset source, taken modulo count
  using Free = std::function<bool(int port)>;  // whether the port can be listened on now

  portAllocator();  // the instance range, seeded from the wall clock, tested by listening
  portAllocator(int first, int count, Seed seed, Free free);

  int Next();

 private:
  const int first_;
  const int count_;
  const Seed seed_;
  const Free free_;
  std::mutex portMu_;
  int portNext_ = 0;  // guarded by portMu_; 0 until first use
};

// Waits until 127.0.0.1:`port` accepts a connection, for at most `limit`, or until `ctx` ends.
base::Error waitPort(const base::Context& ctx, int port, base::Duration limit);

}  // namespace brae::nodedial
