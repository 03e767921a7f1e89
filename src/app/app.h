#pragma once
// The application record: one per process, shared by every handler of the shell.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/killswitch.h"
#include "app/remote.h"
#include "app/tunnel.h"
#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "httpc/httpc.h"
#include "platform/machine.h"
#include "provisioning/provisioning.h"

namespace brae::app {

using Clock = std::chrono::steady_clock;

class App {
 public:
  // Builds the client and the record (see newApp).
  App(std::shared_ptr<client::Client> client, const provisioning::Values& provisioning);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Fields, in declaration order. `mu` guards every field below it except the atomic flags;
  // `eng` is set once at construction.
  std::string api;     // control-plane origin in use, no trailing slash
  std::string invite;  // invite base shown to the web interface
  bool apiPinned = false;
  bool devAPIs = false;
  const std::shared_ptr<client::Client> eng;
  const httpc::Client http;        // control plane, 20 s
  const httpc::Client mirrorHTTP;  // mirrors, 12 s
  mutable std::mutex mu;
  std::mutex renewMu;  // serialises token renewal; taken before mu, never inside it
  std::string email;
  std::string token;
  std::string refresh;
  std::string kind;  // "guest", "login" or empty
  bool wantGuest = false;
  std::string device;
  std::string line;  // chosen line; empty means automatic
  Clock::time_point since{};  // when the tunnel last came up; zero while down
  std::optional<nlohmann::json> order;
  std::string serverAccount;
  Clock::time_point accountAt{};
  std::atomic<bool> refreshing{false};
  std::atomic<bool> connecting{false};
  std::string note;
  std::string notice;
  std::string noticeURL;
  std::string noticeLevel;
  int proxy = 0;
  bool proxyOn = false;
  bool resume = false;
  bool killSwitch = false;  // the user's kill switch setting, saved with the session
  // Tells the network watch that the machine woke from sleep; empty while none runs. Under mu.
  std::function<void()> resumed;

  const provisioning::Values provisioning;
  RemoteSettings remote;  // set before the background tasks start
  // The clock of every time stamp the shell takes; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Where tunnel starts point the machine's traffic (the TUN forwarder, the default-route
  // query, the system proxy); tests replace them.
  TunnelRoutes routes;
  // Orders tunnel starts and stops; its lock is taken before `mu`.
  TunnelSlot tunnel;
  // The kill switch's block; its apply lock is taken before `mu`, never inside the tunnel's.
  KillSwitchSlot blocker;
  // This computer's profile, built afresh on every use; tests replace it.
  std::function<platform::MachineProfile()> machine = [] { return platform::machineProfile(); };
  // Opens a web page for the user (a payment page); tests replace it.
  std::function<void(const std::string&)> openPage;
  // Where the session is saved; empty: it is not saved (a record that newApp did not build).
  std::filesystem::path sessionFile;
  mutable std::mutex saveMu;  // one save of the session file at a time; taken before mu

  std::string currentToken() const;
  std::string inviteBase() const;

  // Runs `task` on a background thread named `name` that shutdown() waits for. Tasks watch
  // `lifetime()` and end when it is cancelled.
  void startTask(std::function<void(const base::Context&)> task, std::string name = "task");
  const base::Context& lifetime() const { return lifetime_.context; }

  // Takes the traffic off the service, stops reporting and disconnects; then stops and waits
  // for the background tasks, at most `patience` when one is given. False when some were still
  // running then: they are joined only when the record goes, so the caller ends the process.
  bool shutdown(std::optional<Clock::duration> patience = std::nullopt);

 private:
  // Cancels `lifetime()` and waits for the background tasks (see shutdown).
  bool stopTasks(std::optional<Clock::duration> patience = std::nullopt);

  base::Context::WithCancelResult lifetime_ = base::Context::WithCancel(base::Context::Background());
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // declared last: joined before `done` goes
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // guarded by tasksMu_; finished ones are joined at the next start
};

// Creates the client over the proxy core `core` (with `options`), installs the seed
// credentials, nodes and the saved session, and starts reporting and the session task.
base::Result<std::shared_ptr<App>> newApp(const std::string& origin, const std::string& invite,
                                          const provisioning::Values& provisioning,
                                          std::shared_ptr<nodedial::Core> core, client::Options options = {});

// The built-in seed nodes as a JSON array of NodeSpec records.
std::string seedNodesJSON(const provisioning::Values& provisioning);

}  // namespace brae::app
