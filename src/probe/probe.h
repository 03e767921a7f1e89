#pragma once
// Measures one HTTP(S) request or one TCP connect and describes the outcome in a fixed record:
// the time spent in each phase and a short failure class. Also the records of the probe-report
// exchange with the control plane. Probes share nothing and may run in parallel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brae::probe {

using Duration = std::chrono::nanoseconds;

inline constexpr auto kDefaultTimeout = std::chrono::seconds(8);
inline constexpr auto kDefaultDialTimeout = std::chrono::seconds(4);
inline constexpr std::int64_t kDefaultMaxBody = 65536;
inline constexpr std::size_t kMaxIPs = 6;

// One probe record. Durations are whole milliseconds by Millis().
struct Result {
  std::int64_t At = 0;  // start, Unix seconds
  std::string Kind;
  std::string Target;
  std::string Proto;
  std::string Path;
  std::string Source;
  bool OK = false;
  std::string Class;
  int DNSMs = 0;
  int TCPMs = 0;
  int TLSMs = 0;
  int TTFBMs = 0;
  int TotalMs = 0;
  int Status = 0;
  std::vector<std::string> IPs;
  std::string Detail;

  bool operator==(const Result&) const = default;
};

nlohmann::ordered_json ToJSON(const Result& result);
base::Error ReadResult(const nlohmann::json& object, Result& result);

// 0 for 0 or less, 1 below one millisecond, else the whole milliseconds (truncated).
int Millis(Duration d);

// The platform's native socket, handed to a socket-control hook before it connects.
using Socket = std::uintptr_t;
// Called with the network ("tcp4" or "tcp6"), the address ("ip:port") and the socket; an error
// abandons that connect attempt.
using ControlFunc = std::function<base::Error(std::string_view network, std::string_view address, Socket socket)>;

struct HTTPOptions {
  std::string URL;
  Duration Timeout{};      // 0 or less: 8 s
  ControlFunc Control;     // may be empty
  std::string RootCAs;     // PEM roots to verify servers with; empty: the system's
  std::int64_t MaxBody = 0;  // 0 or less: 65536
};

struct HTTPOutcome {
  Result result;
  std::string Body;
};

// GET of the URL; never fails as such: failures are described in the result.
HTTPOutcome HTTP(const base::Context& ctx, const HTTPOptions& options);

struct DialOutcome {
  int ms = 0;
  std::string cls;
  base::Error err;
};
// One TCP connect to "host:port" (timeout 0 or less: 4 s); the connection is closed at once.
DialOutcome DialTCP(const base::Context& ctx, const std::string& address, Duration timeout,
                    const ControlFunc& control);

// Operating-system errors the dial classification knows; DialTCP's errors wrap them.
extern const base::Error ErrRefused;      // connection refused
extern const base::Error ErrUnreachable;  // network or host unreachable, network down, address not available
extern const base::Error ErrTimedOut;     // connection timed out
extern const base::Error ErrReset;        // connection reset, broken pipe, end of stream
// The sentinel for an OS error number (errno, or a Winsock code on Windows); empty when none fits.
base::Error OSError(long code);

std::string ClassifyDial(const base::Error& err);

// Trimmed; longer than 160 bytes: "…" and the last 157 bytes, no broken character at the cut.
std::string Shorten(std::string_view text);

// The report exchange with the control plane.
struct Policy {
  int IntervalS = 0;
  std::int64_t Epoch = 0;
  bool operator==(const Policy&) const = default;
};

struct Ack {
  int Accepted = 0;
  Policy policy;
};

struct Pong {
  int Brae = 0;
  std::int64_t T = 0;
  std::string Where;
  Policy policy;
};

struct Report {
  int V = 1;
  std::string Device;
  std::string Platform = "windows";
  std::string Build;
  std::string Where;
  std::string Chosen;
  std::vector<Result> Results;
};

nlohmann::ordered_json ToJSON(const Policy& policy);
nlohmann::ordered_json ToJSON(const Ack& ack);
nlohmann::ordered_json ToJSON(const Pong& pong);
nlohmann::ordered_json ToJSON(const Report& report);
base::Error ReadPolicy(const nlohmann::json& object, Policy& policy);

base::Result<Ack> DecodeAck(std::string_view text);
base::Result<Pong> DecodePong(std::string_view text);
base::Result<Report> DecodeReport(std::string_view text);

}  // namespace brae::probe
