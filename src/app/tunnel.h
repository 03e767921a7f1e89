#pragma once
// Switching the computer's traffic onto the service and off it again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sysproxy.h"
#include "base/error.h"
#include "platform/route.h"

namespace brae::base {
class Context;
}

namespace brae::app {

class App;

// Where a successful start's time went: each step in turn, and what the line's report said of
// the winning connection (its own dial's phases, which belong to an earlier dial when it was a
// warm spare).
struct StartTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration prepare{};  // the checks, the kill switch and waiting for running stops
  Duration entry{};    // the local entry listener and the default interface
  Duration line{};     // racing the nodes until one line answers
  Duration route{};    // the adapter or the system proxy
  Duration session{};  // saving that the user is connected
  Duration total{};
  bool spare = false;
  std::int64_t buildMs = 0, listenMs = 0, firstAnswerMs = 0;
};

// The timings as the connect answer carries them, in milliseconds.
nlohmann::ordered_json timingsJSON(const StartTimings& timings);
// One line for the diagnostics.
std::string timingsText(const StartTimings& timings);

// A start's outcome: an empty code means success.
struct StartResult {
  std::string code;
  std::string message;
  StartTimings timings;  // of a success
};

// The open TUN forwarder as the tunnel keeps it: something that carries the machine's traffic
// to the entry port until it is closed.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual base::Error Close() = 0;
};

using OpenTunFunc =
    std::function<base::Result<std::unique_ptr<Forwarder>>(int port, const std::vector<std::string>& bypass)>;

// Opens the TUN forwarder on the entry port; when it fails the start uses the system proxy.
base::Result<std::unique_ptr<Forwarder>> openTunForwarder(int port, const std::vector<std::string>& bypass);

// What a start points the machine at, besides the client; tests replace each part.
struct TunnelRoutes {
  OpenTunFunc openTun = openTunForwarder;
  std::function<std::string()> defaultInterface = platform::DefaultInterface;
  std::shared_ptr<SystemProxy> systemProxy = std::make_shared<SystemProxy>(platformProxyBackend());
};

// The bookkeeping that orders stops against a running start: a stop undoes whatever routes
// are up and makes a start that is still connecting give up instead of setting its route; a
// start waits for stops that are still running before it begins.
struct TunnelSlot {
  std::mutex mu;  // taken before App::mu; never held across a call into the client
  std::condition_variable stopsDone;
  std::unique_ptr<Forwarder> activeTun;  // guarded by mu
  std::uint64_t stops = 0;               // stops begun so far; guarded by mu
  int runningStops = 0;                  // guarded by mu
};

StartResult startTunnel(App& app);
// Takes the traffic off the service and disconnects; keeps `resume`.
void stopTunnel(App& app);
// The user's disconnect: clears `resume`, then stops.
void dropTunnel(App& app);
void setResume(App& app, bool value);
// Retries startTunnel while the user was connected at the last quit and is not connected now.
void resumeAtLogin(App& app, const base::Context& ctx);

// Pauses for the given time; false when the wait was cut short and the retries should end.
using PauseFunc = std::function<bool(std::chrono::steady_clock::duration)>;
void resumeAtLogin(App& app, const PauseFunc& pause);

// Runs `start` up to `count` times, `pause` apart, while `keepGoing` holds; true on success.
bool retryConnect(const std::function<StartResult()>& start, const std::function<bool()>& keepGoing,
                  std::chrono::steady_clock::duration pause, int count, const PauseFunc& wait);

// The `state` member of the client's status, empty when absent.
std::string engineState(const App& app);

// Short user text for an engine error text.
std::string friendly(std::string_view error_text);

}  // namespace brae::app
