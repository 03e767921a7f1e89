#pragma once
// Switching the computer's traffic onto the service and off it again.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brae::base {
class Context;
}

namespace brae::app {

class App;

// A start's outcome: an empty code means success.
struct StartResult {
  std::string code;
  std::string message;
};

StartResult startTunnel(App& app);
// Takes the traffic off the service and disconnects; keeps `resume`.
void stopTunnel(App& app);
// The user's disconnect: clears `resume`, then stops.
void dropTunnel(App& app);
void setResume(App& app, bool value);
// Retries startTunnel while the user was connected at the last quit and is not connected now.
void resumeAtLogin(App& app, const base::Context& ctx);

// Runs `start` up to `count` times, `pause` apart, while `keepGoing` holds; true on success.
bool retryConnect(const std::function<StartResult()>& start, const std::function<bool()>& keepGoing,
                  std::chrono::steady_clock::duration pause, int count, const base::Context& ctx);

// The `state` member of the client's status, empty when absent.
std::string engineState(const App& app);

// Short user text for an engine error text.
std::string friendly(std::string_view error_text);

}  // namespace brae::app
