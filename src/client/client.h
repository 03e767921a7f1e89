#pragma once
// The connection client: the one object through which the application shell drives
// connections. It owns the engine, the node dialer, the pooled dialer, the local entry
// listener, the fleet and the node credentials. Operations that report structured data return
// JSON text.
//
// The operations are virtual so the shell's tests can stand in their own client; such a
// stand-in has no engine and answers "client: not initialised".
//
// Lock order: fleetMu_ before mu_ or reportMu_; no client mutex is held while calling the
// engine, a dialer or the network (except that ensureEntry holds mu_ while it listens).

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "client/credentials.h"
#include "engine/node_spec.h"
#include "engine/status.h"
#include "entry/listener.h"
#include "nodedial/core.h"
#include "nodedial/dialer.h"
#include "probe/probe.h"
#include "provisioning/provisioning.h"
#include "race/conn.h"
#include "telemetry/telemetry.h"

namespace brae::engine {
class Engine;
}
namespace brae::httpc {
class Client;
}
namespace brae::pooleddial {
class Dialer;
}

namespace brae::client {

// "client: hysteria2 certificate is not pinned" and "client: no fallback line"; compare with
// base::Is.
extern const base::Error ErrCertNotPinned;
extern const base::Error ErrNoFallback;

// Whether Reality nodes may be dialled and are advertised to the control plane.
inline constexpr bool realityEnabled = true;

// How long a replaced connection keeps carrying the flows opened through it, and how many may
// do so at once.
inline constexpr auto kDrainTime = std::chrono::seconds(90);
inline constexpr std::size_t kMaxDraining = 3;
// How long a line that left the fleet is offered as a last resort, and how many are kept.
inline constexpr std::int64_t kFallbackSeconds = 7 * 24 * 3600;
inline constexpr std::size_t kMaxFallback = 8;
// How many rescue lines of the remote configuration are taken.
inline constexpr std::size_t kMaxRescue = 8;
// The failed state's reason when a stalled line has no replacement.
inline constexpr const char* kNoLineLeft = "线路不可用，且没有可用备用节点";

using SystemClock = std::chrono::system_clock;

// Replacement points for tests; the defaults are what the program runs with.
struct Options {
  // The clock of every time stamp the client takes; empty: the system clock.
  std::function<SystemClock::time_point()> now;
  // Runs `callback` once after `delay` (draining replaced connections); empty: a process timer.
  std::function<void(base::Duration delay, std::function<void()> callback)> after;
  // Settings of the node dialer; a timeout of 0 means 15 s.
  nodedial::DialerOptions dialer;
  // The service line: its dial and its health check (empty: the node dialer and a probe
  // through the line), and its times (0 or less: 120 s idle, 30 s retry pause, 10 s per open
  // attempt, 3 s between race groups).
  race::DialFunc serviceDial;
  std::function<base::Error(const base::Context&, int port)> serviceProbe;
  base::Duration serviceIdle{};
  base::Duration serviceRetry{};
  base::Duration serviceDialMax{};
  base::Duration serviceStagger{};
  // The report loop: the wait before its first tick (0 or less: 2 s) and a fixed period between
  // ticks that acknowledgements do not change (0 or less: 15 s until an acknowledgement asks
  // for another). A development knob; the program leaves both at 0.
  base::Duration reportFirst{};
  base::Duration reportPeriod{};
  // The longest time between looks at the control-plane origins, and the shortest after a
  // failed report (0 or less: 5 minutes and 60 s). A development knob; the program leaves it
  // at 0.
  base::Duration originProbeGap{};
  // Waits `delay` before the report loop's next tick: true when it passed, false when `ctx`
  // ended first. Empty: the context's own timed wait.
  std::function<bool(const base::Context& ctx, base::Duration delay)> reportWait;
  // The line watch: the time between probes of the live line and before the recheck after one
  // failure (0 or less: 15 s and 5 s, the recheck never longer than the period), its probe
  // through the line's SOCKS port (empty: a real request to the probe URL) and its wait
  // (empty: the context's own timed wait). The period is a development knob; the program
  // leaves it at 0.
  base::Duration watchPeriod{};
  base::Duration watchRecheck{};
  std::function<base::Error(const base::Context& ctx, int socksPort, const std::string& url)> watchProbe;
  std::function<bool(const base::Context& ctx, base::Duration delay)> watchWait;
};

// The account facts of the last usage acknowledgement.
struct accountView {
  bool SignedIn = false;
  std::int64_t UsedBytes = 0;
  std::int64_t QuotaBytes = 0;
  int ThrottleMbps = 0;
  bool OverQuota = false;
  bool Blocked = false;
  std::string Subscription;
  std::string UsageSource;
  std::string PeriodEnd;  // left out when empty
  bool operator==(const accountView&) const = default;
};

// A proxy core that cannot run anything: every dial fails with "client: <reason>". For builds
// and tests that have no proxy core.
std::shared_ptr<nodedial::Core> UnavailableCore(std::string reason = "no proxy core in this build");

class Client {
 public:
  // A ready client whose node instances run on `core`.
  static std::shared_ptr<Client> New(const provisioning::Values& values,
                                     std::shared_ptr<nodedial::Core> core, Options options = {});
  // The same over a node dialer made by the caller.
  static std::shared_ptr<Client> New(const provisioning::Values& values,
                                     std::shared_ptr<nodedial::Dialer> dialer, Options options = {});
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fleet, credentials and lines.
  // Replaces every held credential with the decoded JSON object (node id to Credentials).
  virtual base::Error SetCredentials(std::string_view credentials_json);
  // Sets the sealed cache file and loads it; an unreadable cache is not an error.
  virtual base::Error SetCredentialCache(const std::string& path);
  // Registers dial specs for the JSON node list and hands the usable nodes to the engine.
  virtual base::Error SetNodes(std::string_view nodes_json);
  // The built-in seed list, unless the cache held a usable fleet.
  virtual base::Error SeedNodes(std::string_view nodes_json);
  // [{"id","name","region"}] for the fleet, in fleet order.
  virtual std::string Lines() const;
  virtual std::vector<engine::NodeSpec> fleetSnapshot() const;
  // The entries ("host:port") of every node the client may dial: the fleet, then the last-resort
  // and rescue lines; each once.
  virtual std::vector<std::string> nodeEntries() const;
  // Connects the line `line_id` (manual), or chooses automatically when it is empty or unknown.
  virtual std::pair<std::string, base::Error> ConnectLine(const std::string& line_id);

  // Connection state and the local entry.
  virtual std::string Status() const;
  virtual std::string Traffic() const;
  virtual std::pair<std::string, base::Error> Connect(const std::string& prefer);
  virtual std::pair<std::string, base::Error> SwitchToAnotherNode(const std::string& prefer);
  virtual std::pair<int, base::Error> ListenEntry();
  virtual int SystemProxyPort() const;
  virtual void CloseEntry();
  // Node connections are bound to this interface from now on; a change drops the spares and
  // the service line made before.
  virtual void SetProtectInterface(const std::string& interface_name);
  // The machine's network path changed or it woke from sleep (`online`: it has a default
  // route now). Spares and the service line made over the old path go; while the user is
  // connected, the line races again over the new path (the state says "switching"
  // meanwhile). Without a path nothing is raced: the next change brings one. Call
  // SetProtectInterface with the new interface first.
  virtual void OnPathChange(bool online);
  // Attaches the forwarder of the tunnel; `close` ends it when the client lets it go.
  virtual void AttachTun(std::function<void()> close);
  virtual void DetachTun();
  virtual std::string Disconnect();
  // The live tunnel's SOCKS port when connected, else 0.
  virtual int tunnelPort() const;
  // A port to send the program's own requests through: the live tunnel's, else a service
  // line's (opened on demand; callers wait for one open attempt at a time), else 0.
  virtual int servicePort(const base::Context& ctx);
  // servicePort only within the first 45 s of every 10-minute window, else 0: a client that
  // cannot reach its service opens a line for reports at most once per window.
  virtual int loopServicePort(const base::Context& ctx);
  // A request through `port` failed: the service line on that port is checked, and closed
  // when the check fails.
  virtual void lineFailed(int port);

  // Reports, account view and control-plane origins.
  // Starts (or restarts) the report loop against `origin` for the device, with `token`.
  virtual base::Error StartReporting(const std::string& origin, const std::string& device,
                                     const std::string& token);
  // Stops the report loop and waits for it to end.
  virtual void StopReporting();
  // The token of the client's own control-plane calls; empty when signed out.
  virtual void SetReportToken(const std::string& token);
  // The shell's renewal of a refused token: the token to use now, or empty. A usage report
  // answered 401 renews once through it and is sent again. Empty: no renewal.
  virtual void SetTokenRenewer(std::function<std::string(const std::string& refused)> renew);
  // The account view of the last acknowledgement as JSON.
  virtual std::string Account() const;
  // One usage report (a telemetry Batch as JSON) of the time since the previous one; takes the
  // entry listener's increments and the censorship hint. Empty when it cannot be encoded.
  std::string CollectReport(const std::string& device);
  // The censorship hint the next report carries ("udp" after a Hysteria2 stall), and taking it.
  void noteCensor(const std::string& hint);
  std::string takeCensor();
  virtual void SetExtraAPIs(const std::string& origins);
  // The control-plane origin to use for `origin` (the configured one): it while it answers,
  // else the first extra origin that does. May start an origin probe in the background.
  virtual std::string APIBase(const std::string& origin);
  // Origins from the remote configuration's extras.
  void setConfigAPIs(const std::vector<std::string>& origins);
  // The report loop's tick: sweeps when due, an origin probe after a failed report, uploads.
  void probeTick(const base::Context& ctx, const httpc::Client& http, const std::string& origin,
                 const std::string& device, const base::Error& reportErr);
  // Interval and epoch of probe sweeps announced by the control plane.
  void noteProbePolicy(int intervalS, std::int64_t epoch);
  // Probes every candidate origin now (GET origin + "/v1/ping") and chooses among them.
  void probeAPIs(const base::Context& ctx, const std::string& source, bool force);
  // One upload of queued results when one is due.
  void uploadProbes(const base::Context& ctx, const httpc::Client& http, const std::string& origin,
                    const std::string& device, const std::string& token);
  virtual void ApplyConfigExtra(const std::string& extra);

  // One pull of the signed policy pack, called by the report loop on every tick. A pack that
  // is not applied changes nothing; the log says why.
  void pullPolicy(const base::Context& ctx, const httpc::Client& http, const std::string& origin);
  // Checks the pack and applies its weights, new nodes, preferred protocol and bypass ranges.
  base::Error ApplyPolicyPack(std::string_view text);
  // The bypass entries of the last applied policy pack as a JSON array; "null" before any.
  virtual std::string Bypass() const;
  // One pull of credentials and node list from the control plane; every failure is silent.
  void pullCredentials(const base::Context& ctx, const httpc::Client& http, const std::string& origin);
  // Installs what the control plane sent.
  void applyFleet(const CredentialMap& creds, const std::vector<engine::NodeSpec>& nodes);
  // Takes the fleet lock and connects a last-resort line.
  base::Error switchToFallback();

 protected:
  // A client without engine or dialers (a stand-in for tests).
  Client();

  // Empty when the client can connect; "client: not initialised" without engine or dialer.
  virtual base::Error checkInit() const;

 private:
  // Replaced connections that still carry the flows opened through them. Shared with the
  // timers that end them, which may fire after the client is gone.
  struct DrainList {
    std::mutex mu;
    std::vector<race::ConnPtr> conns;  // guarded by mu, oldest first
    std::function<void(base::Duration, std::function<void()>)> after;
  };
  // The reachability prober: origin choice, the queue of probe results and its state file.
  // Shared with the dial observer, which may outlive nothing but needs no client.
  struct ProbeState {
    std::mutex mu;
    std::string primary;                          // guarded by mu
    std::vector<std::string> extra;               // guarded by mu
    std::vector<std::string> dev;                 // guarded by mu
    std::string chosen;                           // guarded by mu
    std::map<std::string, probe::Result> health;  // guarded by mu
    std::string where;                            // guarded by mu
    std::deque<probe::Result> queue;              // guarded by mu, oldest first
    std::int64_t shed = 0;                        // guarded by mu
    std::mutex saveMu;                            // serialises writes of the state file
    std::string iface;                            // guarded by mu
    bool tunneled = false;                        // stays false in this program
    std::string dir;                              // guarded by mu; empty in this program
    probe::Policy policy;                         // guarded by mu
    bool epochKnown = false;                      // guarded by mu
    std::int64_t sweptEpoch = 0;                  // guarded by mu
    SystemClock::time_point lastSweep{}, lastAPIProbe{}, lastUpload{}, uploadAfter{};  // guarded by mu
    bool sweeping = false, apiProbing = false, loaded = false;                        // guarded by mu
    SystemClock::time_point started{};            // guarded by mu
    bool noWarmup = false;
    base::Duration originGap{};                   // fixed; 0: the usual gaps
    // Replacement for probe::HTTP; empty in this program.
    std::function<probe::HTTPOutcome(const base::Context&, const probe::HTTPOptions&)> get;
    std::string rootCAs;                          // PEM; empty: the system's roots
    std::vector<std::string> mirrors;             // guarded by mu; empty: the built-in list
    std::function<SystemClock::time_point()> now;  // the client's clock; fixed
    // The node probes' own dialer, so probes never disturb live connections; created on first
    // use.
    std::shared_ptr<nodedial::Dialer> nodeDial;   // guarded by mu
    // Replacement for dialNodeOnce; empty in this program.
    std::function<base::Result<race::Timings>(const base::Context&, const engine::NodeSpec&, const Credentials&,
                                              const std::string& protocol)>
        dialNode;
    // Background probes; cancelled and joined when the client goes away.
    std::mutex tasksMu;
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks;  // guarded by tasksMu
    base::Context lifetime = base::Context::Background();  // fixed
    base::CancelFunc stop;   // fixed

    ProbeState() {
      auto [context, cancel] = base::Context::WithCancel(base::Context::Background());
      lifetime = std::move(context);
      stop = std::move(cancel);
    }

    SystemClock::time_point clock() const { return now ? now() : SystemClock::now(); }
    base::Duration originGapOr(base::Duration usual) const {
      return originGap > base::Duration::zero() ? originGap : usual;
    }
    // Appends a result; beyond 400 the oldest go and are counted in `shed`. Caller holds mu.
    void enqueueLocked(probe::Result result);
  };
  // A node connection that the client opens only for its own requests while there is no
  // tunnel. Shared with its timers and tasks.
  struct serviceLine {
    std::mutex mu;
    std::condition_variable dialed;  // notified when an open attempt ends
    race::ConnPtr conn;              // guarded by mu
    int port = 0;                    // guarded by mu
    SystemClock::time_point used{};  // guarded by mu
    SystemClock::time_point failed{};
    SystemClock::time_point loopAt{};
    bool dialing = false;
    bool checking = false;
    bool closing = false;            // the client is going away: no new tasks
    std::function<void()> cancelOpen;  // ends the running open attempt
    std::thread opener;              // the open attempt's task, joined before the next
    std::thread checker;             // the health check's task, joined before the next
    std::thread reaper;              // closes what late race groups still bring
    base::Duration idle{};
    base::Duration retry{};
    base::Duration dialMax{};
    base::Duration stagger{};
  };
  friend class ClientTest;
  friend class ProberTest;
  friend class ReportTest;

  // One report's batch with what it took, so a report that was not delivered can be given back.
  struct collected {
    telemetry::Batch batch;
    entry::Counters taken;
    SystemClock::time_point start{}, end{};
  };

  Client(const provisioning::Values& values, std::shared_ptr<nodedial::Dialer> dialer,
         Options options);

  // Client core.
  SystemClock::time_point clock() const;
  base::Result<nodedial::Spec> specFor(const engine::NodeSpec& node) const;
  base::Result<nodedial::Spec> specWith(const engine::NodeSpec& node, const Credentials& cred) const;
  void pointEntry();
  std::pair<int, base::Error> ensureEntry();
  // The engine's replacement callback: keeps at most three replaced connections draining,
  // each for at most 90 s.
  void retire(race::ConnPtr conn) { retire(draining_, std::move(conn)); }
  static void retire(const std::shared_ptr<DrainList>& drain, race::ConnPtr conn);

  // Fleet and lines; the *Locked operations expect fleetMu_ held (usableLocked: mu_).
  std::vector<engine::NodeSpec> usableLocked(const std::vector<engine::NodeSpec>& list) const;
  base::Error setFleetLocked(const std::vector<engine::NodeSpec>& list, bool remote);
  bool mergeCredentials(const CredentialMap& incoming);
  void leaveRetiredNode(const std::vector<engine::NodeSpec>& list);
  void keepDropped(const std::vector<engine::NodeSpec>& oldFleet,
                   const std::vector<engine::NodeSpec>& newFleet, const CredentialMap& oldCreds);
  std::pair<std::vector<engine::NodeSpec>, CredentialMap> lastResortLines() const;
  std::vector<engine::NodeSpec> registerLastResort();
  std::pair<std::string, base::Error> connectFallbackLocked();
  void saveFleetCache();

  // Line watch. armWatch starts a watch of the live line and cancels the one before; stopWatch
  // only cancels; endWatches cancels and joins them all and lets no new one start.
  void armWatch();
  void stopWatch();
  void endWatches();
  bool waitWatch(const base::Context& ctx, base::Duration delay) const;
  void watchLine(const base::Context& ctx, const std::string& url);
  void onStall(const engine::Status& status);
  // Queues a "stalled" result of the watch for the reachability report.
  void noteStall(const std::string& node, const std::string& protocol);

  // The remote configuration's extras.
  void setRevoked(const std::vector<std::string>& ids);
  // Takes revoked nodes out of the fleet; whether it changed.
  bool dropRevokedFromFleet();
  void setRescue(const std::vector<fallbackLine>& lines);

  // Service line.
  void closeService();
  void openService();
  struct serviceDialed {
    race::ConnPtr conn;
    int port = 0;
    bool attempted = false;
  };
  serviceDialed dialService(const base::Context& ctx);
  std::vector<std::vector<race::Candidate>> serviceGroups();
  base::Error probeService(const base::Context& ctx, int port) const;
  void scheduleIdleClose(base::Duration delay);
  // Closes the line when it has been idle long enough; otherwise the time left.
  static base::Duration closeIdleRemaining(const std::shared_ptr<serviceLine>& line, SystemClock::time_point now);
  void stopService();
  std::string currentPrefer() const;
  std::pair<std::string, base::Error> switchOrKeep(const std::string& prefer);

  // Policy packs.
  std::string policyKey() const;
  // Signed by the built-in key and not expired.
  base::Error verifyPack(std::string_view text) const;
  void setPrefer(const std::string& prefer);
  void setBypass(const std::vector<std::string>& list);
  static void noteDial(ProbeState& probes, const base::Context& ctx, const race::Candidate& cand,
                       const std::string& registeredProto, base::Duration elapsed,
                       const base::Result<race::ConnPtr>& result);

  // Usage reports.
  collected collectReport(const std::string& device);
  // Puts a report's increments back, and its window when no report came after it.
  void giveBack(const collected& report);
  // Takes the listener's increments into the running totals and the unreported ones; mu_ held.
  void drainEntryLocked() const;
  void reportLoop(const base::Context& ctx, const std::string& origin, const std::string& device);
  // Posts one batch: the acknowledged next interval in seconds, or the error. `accepted` tells
  // whether the control plane took the batch (answered below 300), even when its answer was bad.
  std::pair<int, base::Error> postBatch(const base::Context& ctx, const httpc::Client& http,
                                        const std::string& apiBase, const std::string& text,
                                        bool* accepted = nullptr, int* status = nullptr);
  // postBatch; a 401 renews the token once through the renewer and posts again.
  std::pair<int, base::Error> postBatchRenewing(const base::Context& ctx, const httpc::Client& http,
                                                const std::string& apiBase, const std::string& text,
                                                bool* accepted);
  bool waitReport(const base::Context& ctx, base::Duration delay) const;
  // Cancels the report loop and joins it; reportRunMu_ held.
  void endReportLoopLocked();

  // Reachability probes.
  std::vector<std::string> candidatesLocked() const;  // probes_->mu held
  std::string effectiveChoiceLocked() const;          // probes_->mu held
  std::pair<std::string, probe::ControlFunc> probePath() const;
  probe::HTTPOutcome httpGet(const base::Context& ctx, const probe::HTTPOptions& options) const;
  void probeMirrors(const base::Context& ctx, const std::string& source);
  // Probes the first 40 nodes of the fleet, two at a time, each protocol it can dial.
  void probeNodes(const base::Context& ctx, const std::string& source);
  probe::Result probeNode(const base::Context& ctx, const std::string& protocol, const probe::ControlFunc& hook,
                          const engine::NodeSpec& node, const Credentials& cred);
  // One dial of the node by the probes' own dialer; the dial's phase timings.
  base::Result<race::Timings> dialNodeOnce(const base::Context& ctx, const engine::NodeSpec& node,
                                           const Credentials& cred, const std::string& protocol);
  bool sweepDue();
  void sweep(const std::string& source);
  std::filesystem::path probeStatePath() const;
  void loadProbeState();
  void saveProbeState();
  // Runs `task` on its own thread, joined when the client goes away.
  void startProbeTask(std::function<void()> task);
  void stopProbeTasks();

  mutable std::mutex mu_;
  std::shared_ptr<engine::Engine> eng_;                // fixed
  std::shared_ptr<nodedial::Dialer> dial_;             // fixed
  std::shared_ptr<pooleddial::Dialer> pooled_;         // fixed
  CredentialMap creds_;                                // guarded by mu_
  std::string probeURL_;                               // guarded by mu_
  std::string sni_;                                    // guarded by mu_
  base::Error initErr_;                                // fixed
  std::function<void()> tun_;                          // guarded by mu_
  std::unique_ptr<entry::Listener> entry_;             // guarded by mu_
  mutable entry::Counters totals_;                     // guarded by mu_; this listener's running totals
  mutable entry::Counters unreported_;                 // guarded by mu_; increments no report carried yet
  std::shared_ptr<DrainList> draining_;                // has its own mutex
  struct watchTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex watchMu_;
  std::function<void()> watchCancel_;                  // guarded by watchMu_
  std::vector<watchTask> watchTasks_;                  // guarded by watchMu_
  std::mutex renewMu_;                                 // one renewal after a path change at a time
  bool watchClosed_ = false;                           // guarded by watchMu_
  const base::Duration watchPeriod_{};
  const base::Duration watchRecheck_{};
  const std::function<base::Error(const base::Context&, int, const std::string&)> watchProbe_;
  const std::function<bool(const base::Context&, base::Duration)> watchWait_;
  mutable std::mutex reportMu_;
  base::CancelFunc reportCancel_;                      // guarded by reportMu_
  std::string reportToken_;                            // guarded by reportMu_
  std::function<std::string(const std::string&)> renewToken_;  // guarded by reportMu_
  SystemClock::time_point lastReport_{};               // guarded by reportMu_
  accountView account_;                                // guarded by reportMu_
  std::string censor_;                                 // guarded by reportMu_
  std::string policyETag_;                             // guarded by reportMu_
  std::string prefer_;                                 // guarded by reportMu_
  std::string policyPub_;                              // guarded by reportMu_; 32 bytes when installed
  std::optional<std::vector<std::string>> bypass_;     // guarded by reportMu_; none before a pack sets it
  std::string credsCachePath_;                         // guarded by mu_
  std::mutex fleetMu_;
  std::vector<engine::NodeSpec> fleet_;                // guarded by mu_
  bool fleetRemote_ = false;                           // guarded by mu_
  std::vector<engine::NodeSpec> cachedNodes_;          // guarded by mu_
  std::vector<fallbackLine> fallback_;                 // guarded by mu_
  std::vector<fallbackLine> rescue_;                   // guarded by mu_
  std::set<std::string> revoked_;                      // guarded by mu_
  const provisioning::Key fleetKey_{};
  const provisioning::Key blobKey_{};
  const std::vector<std::string> mirrorDefaults_;
  const std::function<SystemClock::time_point()> now_;
  const std::function<void(base::Duration, std::function<void()>)> after_;
  const std::shared_ptr<ProbeState> probes_ = std::make_shared<ProbeState>();
  const std::shared_ptr<serviceLine> service_ = std::make_shared<serviceLine>();
  const race::DialFunc serviceDial_;
  const std::function<base::Error(const base::Context&, int port)> serviceProbe_;
  const base::Duration reportFirst_{};
  const base::Duration reportPeriod_{};
  const std::function<bool(const base::Context&, base::Duration)> reportWait_;
  // Serialises starting and stopping the report loop; never taken by the loop itself.
  std::mutex reportRunMu_;
  std::thread reportThread_;                           // guarded by reportRunMu_
};

// The usage report of one window, from the listener's increments taken for it, the engine's
// status and the censorship hint; `nowMs` is the wall clock in Unix milliseconds.
telemetry::Batch buildBatch(const std::string& device, telemetry::Window window, const entry::Counters& taken,
                            const engine::Status& status, const std::string& censor, std::int64_t nowMs);
nlohmann::ordered_json ToJSON(const accountView& view);

// The local SOCKS port of a node connection, through wrappers; 0 when it has none.
int socksPortOf(const race::ConnPtr& conn);

// The node dialer's connection inside a race connection (through wrappers), or nullptr.
nodedial::Conn* unwrapNodeConn(const race::ConnPtr& conn);
// The health check of pooled connections: a probe through the node's instance.
base::Error probeCheck(const base::Context& ctx, race::Conn& conn);

// The protocols of `protocols` that the secrets allow: "hy2" with a password and a certificate,
// then "reality" with a password and a public key.
std::vector<std::string> usableProtocols(const std::vector<std::string>& protocols,
                                         const std::string& password, const std::string& obfs,
                                         const std::string& publicKey, const std::string& shortID,
                                         const std::string& sni, const std::string& cert);
// usableProtocols without "hy2" when the certificate does not pass the pin check for the
// node's server name (its own, else `defaultSNI`).
std::vector<std::string> dialableProtocols(const std::vector<std::string>& protocols,
                                           const std::string& defaultSNI, const std::string& password,
                                           const std::string& obfs, const std::string& publicKey,
                                           const std::string& shortID, const std::string& sni,
                                           const std::string& cert);

// The engine's status text with the "~prev" suffix of last-resort registrations removed.
std::string rewriteStatus(std::string_view status);

// Whether a control-plane origin may be used: a valid https origin, or a plain http one on a
// development host (127.0.0.1, localhost, 10.0.2.2) with an empty path.
bool apiOriginOK(std::string_view text);
// The class of a failed node dial: "tunnel", "setup" or "other".
std::string classifyNodeErr(const base::Error& err);
// Whole milliseconds of `d`: 0 for 0 or less, 1 below one millisecond.
int durMs(base::Duration d);
// Probe queue and batch limits.
inline constexpr std::size_t kProbeQueueMax = 400;
inline constexpr std::size_t kProbeBatchMax = 300;
// The answer to one probe upload.
struct probePosted {
  bool accepted = false;
  std::optional<probe::Policy> policy;
  base::Duration backoff{};
};
probePosted postProbes(const base::Context& ctx, const httpc::Client& http, const std::string& origin,
                       const std::string& token, const probe::Report& report);

// The JSON map from seed node id to its password, obfuscation password and certificate.
base::Result<std::string> SeedCredentials(const provisioning::Values& values);

}  // namespace brae::client
