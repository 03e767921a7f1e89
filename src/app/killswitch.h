#pragma once
// The kill switch in the shell: the user's setting, and the block that follows the
// connection's state. While the setting is on and the program is connecting, switching or
// failed, traffic that would leave outside the tunnel is blocked, except the node connections,
// loopback and the local network of the bypass list. While connected, with the setting off, or
// after quit, nothing of it is left.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "killswitch/firewall.h"
#include "killswitch/plan.h"

namespace brae::base {
class Context;
}

namespace brae::app {

class App;

// The name of the tunnel adapter, which the block lets through.
inline constexpr const char* kTunAdapterName = "Brae";
// How often the block is brought in line with a state the client changed by itself (a line
// that failed or is being switched), besides the shell's own changes, which act at once.
inline constexpr auto kKillSwitchRecheck = std::chrono::milliseconds(250);

// The addresses ("ip:port") of a node entry ("host:port"); empty when it does not resolve.
std::vector<std::string> resolveNodeEntry(const std::string& entry);

struct KillSwitchSlot {
  using OpenFunc = std::function<base::Result<std::unique_ptr<killswitch::Firewall>>()>;
  // The platform's filter and the node lookup; tests replace them.
  OpenFunc open = killswitch::OpenFirewall;
  std::function<std::vector<std::string>(const std::string& entry)> resolve = resolveNodeEntry;

  std::mutex applyMu;  // one change of the block at a time; taken before App::mu
  std::unique_ptr<killswitch::Firewall> firewall;          // guarded by applyMu
  std::map<std::string, std::vector<std::string>> lookups;  // guarded by applyMu; entries resolved

  std::optional<killswitch::Plan> applied;                 // guarded by applyMu; the plan in force
  std::optional<killswitch::Plan> refused;                 // guarded by applyMu; the plan that failed last

  mutable std::mutex mu;  // guards the members below; never held while calling out
  bool active = false;    // the block is up
  std::string error;      // the last failure to set or lift it, for the user; empty after a success
};

// The user's setting: saved with the session, and acted on at once.
void setKillSwitch(App& app, bool on);
bool killSwitchOn(const App& app);

// Brings the block in line with the setting and the connection's state now. The shell calls it
// on its own changes (a start, a stop, the setting); the watch catches the client's.
void reconcileKillSwitch(App& app);
// Reconciles every kKillSwitchRecheck until `ctx` ends, then lifts the block. A task of the
// application.
void watchKillSwitch(App& app, const base::Context& ctx);

struct KillSwitchView {
  bool on = false;
  bool active = false;
  std::string error;
};
KillSwitchView killSwitchView(App& app);

// Start-up repair of a block that an earlier run left in place (it ended without lifting it).
void recoverKillSwitch();

}  // namespace brae::app
