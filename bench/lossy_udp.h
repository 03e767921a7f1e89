#pragma once
// A delayed, lossy UDP link made in user space, for machines whose kernel has no netem: what
// a client sends to Port() goes on to `target` and the answers come back, each datagram held
// for `delay` and dropped with probability `loss`, each way. One socket towards the target per
// client address, so the target tells clients apart as usual. Runs on a thread of its own.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace brae::bench {

class LossyUdpLink {
 public:
  LossyUdpLink(asio::ip::udp::endpoint target, std::chrono::milliseconds delay, double loss);
  ~LossyUdpLink();
  LossyUdpLink(const LossyUdpLink&) = delete;
  LossyUdpLink& operator=(const LossyUdpLink&) = delete;

  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brae::bench
