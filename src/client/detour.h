#pragma once
// The detour: an HTTP transport for the program's own requests (control plane, mirrors,
// reports) that tries the direct path first and, when that fails, repeats the request through
// a node: the live tunnel, or a service line opened for the purpose. A host that needed the
// detour goes through the node first for the next 90 s.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "httpc/httpc.h"

namespace brae::client {

class detour : public httpc::Transport {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    std::function<int()> port;                         // the live tunnel's SOCKS port, 0 for none
    std::function<int(const base::Context&)> service;  // a service line's port; may open one
    std::function<void(int)> failed;                   // a request through that port failed
  };
  // Makes the transport that sends through a local SOCKS port.
  using LineFactory = std::function<std::shared_ptr<httpc::Transport>(int port)>;

  static constexpr auto kClosedFor = std::chrono::seconds(90);
  static constexpr std::size_t kMaxClosedHosts = 64;

  detour(std::shared_ptr<httpc::Transport> direct, Hooks hooks, LineFactory line = lineTransport,
         std::function<Clock::time_point()> now = Clock::now);

  base::Result<httpc::Response> RoundTrip(const httpc::Request& request, httpc::Duration timeout,
                                          const base::Context& ctx) override;

  // A transport through 127.0.0.1:`port` without keep-alive.
  static std::shared_ptr<httpc::Transport> lineTransport(int port);
  // The standard direct transport.
  static std::shared_ptr<httpc::Transport> directTransport();

  // Whether the host's direct path counts as closed now.
  bool closed(const std::string& host);

 private:
  void setClosed(const std::string& host, bool on);
  int linePort(const base::Context& ctx) const;
  std::shared_ptr<httpc::Transport> lineFor(int port);

  const std::shared_ptr<httpc::Transport> direct_;
  const Hooks hooks_;
  const LineFactory line_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  std::map<std::string, Clock::time_point> closedUntil_;
  // One line transport per port, so its worker is not started for every request.
  std::map<int, std::shared_ptr<httpc::Transport>> lines_;
};

}  // namespace brae::client
