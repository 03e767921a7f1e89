#pragma once
// The local SOCKS5 entry: one stable port on 127.0.0.1 for local applications while the node
// behind it changes. The listener answers the SOCKS5 handshake itself (no authentication;
// CONNECT and UDP ASSOCIATE) and carries each flow on to the upstream SOCKS5 server on
// 127.0.0.1, the live node's core inbound. A flow keeps the upstream it started with.
//
// Plain calls, safe from any thread; the flows run on the process-wide I/O runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brae::entry {

// Traffic through the listener: bytes each way, flows started, failures.
struct Counters {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  std::int64_t Conns = 0;
  std::int64_t Errors = 0;

  friend bool operator==(const Counters&, const Counters&) = default;
};

// {"up": ..., "down": ..., "conns": ..., "errors": ...}
void to_json(nlohmann::ordered_json& out, const Counters& counters);

struct Settings {
  // How long a client has from connecting until its request is read.
  std::chrono::steady_clock::duration negotiation = std::chrono::seconds(15);
};

class Listener {
 public:
  // Listens on 127.0.0.1:port (0: the system chooses) and starts accepting.
  static base::Result<std::unique_ptr<Listener>> Listen(int port, Settings settings = {});
  ~Listener();  // closes
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound.
  int Port() const;
  // The upstream for flows accepted from now on: 1..65535, else "entry: bad upstream port %d"
  // and the previous one stays.
  base::Error SetUpstream(int port);
  // 0 until the first SetUpstream.
  int Upstream() const;
  // The increments since the previous Take.
  Counters Take();
  // Stops accepting and cuts every CONNECT flow; UDP associations end with their clients.
  // The second and later calls do nothing.
  base::Error Close();

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace brae::entry
