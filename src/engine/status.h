#pragma once
// What the engine reports about itself, and the two hooks it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "race/conn.h"

namespace brae::engine {

enum class Mode {
  kAuto,    // "auto": pre-warm spare connections after each connect
  kManual,  // "manual": the user chose a line; stick to it, pre-warm nothing
};

enum class State { kIdle, kConnecting, kConnected, kSwitching, kFailed };

std::string_view ModeText(Mode mode);
std::string_view StateText(State state);

// Timings of the live connection's dial.
using Phases = race::Timings;

// The snapshot every operation returns.
struct Status {
  State state = State::kIdle;
  std::string node;
  std::string protocol;
  int rttMs = 0;
  std::string reason;
  // Absent only in the status of a connect that failed without a live line; encoded as "".
  std::optional<Mode> mode;
  int socksPort = 0;
  std::vector<std::string> warmPool;
  std::int64_t tcpConnectMs = 0;
  std::int64_t tlsHandshakeMs = 0;
  std::int64_t firstByteMs = 0;
  bool spare = false;  // the live connection was a warm spare; its phases are of that dial
  int spares = 0;      // spare connections ready in the pool (only in Engine::Status)
};

// Keys in field order; "warm_pool" left out when empty, "spare" when false, "spares" when 0.
nlohmann::ordered_json ToJSON(const Status& status);
std::string StatusJSON(const Status& status);

struct PoolStats {
  int size = 0;
  int hits = 0;
  int misses = 0;
  int stales = 0;
  int offered = 0;
  double hitRate = 0;
};

nlohmann::ordered_json ToJSON(const PoolStats& stats);

// Keeps spare connections for the given candidates (the pooled dialer).
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual void Refill(const std::vector<race::Candidate>& candidates) = 0;
};

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual engine::PoolStats PoolStats() const = 0;
};

}  // namespace brae::engine
