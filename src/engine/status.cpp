#include "engine/status.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brae::engine {

std::string_view ModeText(Mode mode) {
  switch (mode) {
    case Mode::kAuto: return "auto";
    case Mode::kManual: return "manual";
  }
  return "";
}

std::string_view StateText(State state) {
  switch (state) {
    case State::kIdle: return "idle";
    case State::kConnecting: return "connecting";
    case State::kConnected: return "connected";
    case State::kSwitching: return "switching";
    case State::kFailed: return "failed";
  }
  return "";
}

nlohmann::ordered_json ToJSON(const Status& status) {
  nlohmann::ordered_json out;
  out["state"] = std::string(StateText(status.state));
  out["node"] = status.node;
  out["protocol"] = status.protocol;
  out["rtt_ms"] = status.rttMs;
  out["reason"] = status.reason;
  out["mode"] = std::string(status.mode ? ModeText(*status.mode) : "");
  out["socks_port"] = status.socksPort;
  if (!status.warmPool.empty()) out["warm_pool"] = status.warmPool;
  out["tcp_connect_ms"] = status.tcpConnectMs;
  out["tls_handshake_ms"] = status.tlsHandshakeMs;
  out["first_byte_ms"] = status.firstByteMs;
  if (status.spare) out["spare"] = true;
  if (status.spares > 0) out["spares"] = status.spares;
  return out;
}

std::string StatusJSON(const Status& status) { return base::EncodeJSON(ToJSON(status)); }

nlohmann::ordered_json ToJSON(const PoolStats& stats) {
  nlohmann::ordered_json out;
  out["size"] = stats.size;
  out["hits"] = stats.hits;
  out["misses"] = stats.misses;
  out["stales"] = stats.stales;
  out["offered"] = stats.offered;
  out["hit_rate"] = stats.hitRate;
  return out;
}

}  // namespace brae::engine
