#pragma once
// The usage report the client sends the control plane, and the acknowledgement it gets back.
// Members are encoded in field order, byte for byte as the control plane reads them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brae::telemetry {

// The period a report covers, Unix seconds.
struct Window {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  bool operator==(const Window&) const = default;
};

// Milliseconds.
struct Peak {
  int P50 = 0;
  int P95 = 0;
  int Max = 0;
  bool operator==(const Peak&) const = default;
};

struct Errors {
  int Timeout = 0;
  int Reset = 0;
  int DNS = 0;
  bool operator==(const Errors&) const = default;
};

// The traffic of one node in the window.
struct NodeAgg {
  std::string Node;
  std::string Proto;
  std::string Scenario = "S1";
  int Conns = 0;
  Peak RTT;
  Peak TTFB;
  float Loss = 0;
  float Jitter = 0;
  float Retrans = 0;
  std::int64_t UpBytes = 0;
  std::int64_t DownBytes = 0;
  telemetry::Errors Errors;
  std::string Censor;  // left out when empty
  bool operator==(const NodeAgg&) const = default;
};

// The local link, which this client does not measure.
struct Local {
  std::string Iface = "unknown";
  int RSSI = 0;
  std::string PHY;
  int Channel = 0;
  float LocalLoss = 0;
  int Switches = 0;
  bool operator==(const Local&) const = default;
};

struct Clock {
  std::int64_t MonoMs = 0;  // the wall clock in Unix milliseconds
  std::int64_t ServerOffMs = 0;
  bool operator==(const Clock&) const = default;
};

struct Batch {
  int V = 1;
  std::string Device;
  telemetry::Window Window;
  std::vector<NodeAgg> Nodes;  // encoded as null when empty
  telemetry::Local Local;
  telemetry::Clock Clock;
  bool operator==(const Batch&) const = default;
};

// The control plane's answer to a batch: the account's usage and the probe policy.
struct TelemetryAck {
  bool Accepted = false;
  int EventsFound = 0;
  int NextIntervalS = 0;
  std::int64_t UsedBytes = 0;
  std::int64_t QuotaBytes = 0;
  int ThrottleMbps = 0;
  bool OverQuota = false;
  bool Blocked = false;
  std::string Subscription;
  std::string UsageSource;
  std::string PeriodEnd;          // left out when empty
  int ProbeIntervalS = 0;         // left out when 0
  std::int64_t ProbeEpoch = 0;    // left out when 0
  bool operator==(const TelemetryAck&) const = default;
};

nlohmann::ordered_json ToJSON(const Batch& batch);
nlohmann::ordered_json ToJSON(const NodeAgg& node);
nlohmann::ordered_json ToJSON(const TelemetryAck& ack);

// Decoding as documents from outside are read (see base::FieldReader).
base::Result<Batch> DecodeBatch(std::string_view text);
base::Result<TelemetryAck> DecodeTelemetryAck(std::string_view text);

}  // namespace brae::telemetry
