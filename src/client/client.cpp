#include "client/client.h"
#include "client/internal.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timer.h"
#include "engine/engine.h"
#include "engine/node_json.h"
#include "engine/status.h"
#include "nodedial/cert.h"
#include "nodedial/probe.h"
#include "pooleddial/pooleddial.h"

namespace brae::client {

const base::Error ErrCertNotPinned("client: hysteria2 certificate is not pinned");

namespace {

using namespace std::chrono_literals;

constexpr auto kNodeDialTimeout = 15s;

// A core that refuses its one-time set-up, so that every dial fails with the reason.
class NoCore final : public nodedial::Core {
 public:
  explicit NoCore(std::string reason) : err_("client: " + std::move(reason)) {}
  base::Error Setup(const corehost::SetupOptions& /*options*/) override { return err_; }
  base::Error CheckConfig(std::string_view /*config*/) override { return err_; }
  base::Result<std::unique_ptr<nodedial::Service>> NewService(
      std::string_view /*config*/, std::shared_ptr<corehost::Host> /*host*/) override {
    return err_;
  }

 private:
  const base::Error err_;
};

// Timer callbacks run on the one timer thread; closing an instance may take a while.
void afterOnOwnThread(base::Duration delay, std::function<void()> callback) {
  base::AfterFunc(delay, [callback = std::move(callback)] { std::thread(callback).detach(); });
}

}  // namespace

std::shared_ptr<nodedial::Core> UnavailableCore(std::string reason) {
  return std::make_shared<NoCore>(std::move(reason));
}

Client::Client() : draining_(std::make_shared<DrainList>()) {}

Client::Client(const provisioning::Values& values, std::shared_ptr<nodedial::Dialer> dialer,
               Options options)
    : dial_(std::move(dialer)),
      probeURL_(values.probe_url.empty() ? std::string(nodedial::kDefaultProbeURL) : values.probe_url),
      sni_(values.server_name),
      draining_(std::make_shared<DrainList>()),
      watchPeriod_(options.watchPeriod),
      watchRecheck_(options.watchRecheck),
      watchProbe_(std::move(options.watchProbe)),
      watchWait_(std::move(options.watchWait)),
      policyPub_(values.policy_key.begin(), values.policy_key.end()),
      fleetKey_(values.fleet_key),
      blobKey_(values.blob_key),
      mirrorDefaults_(values.mirrors),
      now_(std::move(options.now)),
      after_(options.after ? std::move(options.after) : afterOnOwnThread),
      serviceDial_(std::move(options.serviceDial)),
      serviceProbe_(std::move(options.serviceProbe)),
      reportFirst_(options.reportFirst),
      reportPeriod_(options.reportPeriod),
      reportWait_(std::move(options.reportWait)) {
  draining_->after = after_;
  service_->idle = options.serviceIdle;
  service_->retry = options.serviceRetry;
  service_->dialMax = options.serviceDialMax;
  service_->stagger = options.serviceStagger;
  probes_->now = now_;
  probes_->originGap = options.originProbeGap;
  auto probes = probes_;
  auto node = dial_;
  // observeDial: the node dialer's Dial, noted for the reachability reports.
  race::DialFunc observeDial = [node, probes](const base::Context& ctx,
                                              const race::Candidate& cand) {
    const auto start = std::chrono::steady_clock::now();
    auto result = node->Dial(ctx, cand);
    std::string proto;
    if (cand.protocol.empty()) {
      if (const auto spec = node->Spec(cand.node)) proto = spec->Protocol;
    }
    noteDial(*probes, ctx, cand, proto, std::chrono::steady_clock::now() - start, result);
    return result;
  };
  pooleddial::Options pool{.pool = {.size = 2, .ttl = 45s, .checkTimeout = 5s},
                           .refillOnMiss = false,
                           .refillDelay = 500ms};
  pooled_ = pooleddial::Dialer::New(std::move(observeDial), probeCheck, pool);
  eng_ = engine::Engine::New(pooled_->Func());
  eng_->SetWarmer(pooled_);
  eng_->SetStatsSource(pooled_);
  eng_->SetOnReplaced([drain = draining_](race::ConnPtr conn) { retire(drain, std::move(conn)); });
}

std::shared_ptr<Client> Client::New(const provisioning::Values& values,
                                    std::shared_ptr<nodedial::Core> core, Options options) {
  nodedial::DialerOptions dialer = options.dialer;
  if (dialer.timeout <= base::Duration::zero()) dialer.timeout = kNodeDialTimeout;
  if (!core) core = UnavailableCore();
  return New(values, std::make_shared<nodedial::Dialer>(std::move(core), dialer), std::move(options));
}

std::shared_ptr<Client> Client::New(const provisioning::Values& values,
                                    std::shared_ptr<nodedial::Dialer> dialer, Options options) {
  if (!dialer) return std::shared_ptr<Client>(new Client());
  return std::shared_ptr<Client>(new Client(values, std::move(dialer), std::move(options)));
}

Client::~Client() {
  // A watch may be switching lines: it ends before anything it uses goes.
  endWatches();
  {
    // The loop calls into every part below; it ends first.
    std::lock_guard run(reportRunMu_);
    endReportLoopLocked();
  }
  stopProbeTasks();
  stopService();
  DetachTun();
  CloseEntry();
  if (eng_) eng_->Disconnect();
  if (pooled_) (void)pooled_->Close();
  std::vector<race::ConnPtr> draining;
  {
    std::lock_guard lock(draining_->mu);
    draining.swap(draining_->conns);
  }
  for (const auto& conn : draining) (void)conn->Close();
}

SystemClock::time_point Client::clock() const { return now_ ? now_() : SystemClock::now(); }

base::Error Client::checkInit() const {
  if (initErr_) return initErr_;
  if (!eng_ || !dial_) return base::Error("client: not initialised");
  return {};
}

base::Error Client::SetCredentials(std::string_view credentials_json) {
  auto creds = DecodeCredentials(credentials_json);
  if (!creds) return creds.error();
  std::lock_guard lock(mu_);
  creds_ = std::move(*creds);
  return {};
}

// ---- Dial specs ----

base::Result<nodedial::Spec> Client::specFor(const engine::NodeSpec& node) const {
  Credentials cred;
  {
    std::lock_guard lock(mu_);
    if (const auto it = creds_.find(node.id); it != creds_.end()) cred = it->second;
  }
  return specWith(node, cred);
}

base::Result<nodedial::Spec> Client::specWith(const engine::NodeSpec& node,
                                              const Credentials& cred) const {
  auto entry = nodedial::SplitEntry(node.entry);
  if (!entry) return entry.error();
  if (node.protocols.empty()) return base::Error("client: node lists no protocol");

  const bool listsHy2 = std::find(node.protocols.begin(), node.protocols.end(), "hy2") != node.protocols.end();
  std::string protocol = listsHy2 ? "hy2" : node.protocols.front();
  const auto usable = usableProtocols(node.protocols, cred.Password, cred.ObfsPassword,
                                      cred.PublicKey, cred.ShortID, cred.SNI, cred.TLSCert);
  if (!usable.empty()) protocol = usable.front();

  std::string sni, probeURL;
  {
    std::lock_guard lock(mu_);
    sni = sni_;
    probeURL = probeURL_;
  }
  const std::string serverName = cred.SNI.empty() ? sni : cred.SNI;

  nodedial::Spec spec{.Node = node.id,
                      .Protocol = protocol,
                      .Server = entry->host,
                      .Port = entry->port,
                      .SNI = serverName,
                      .Password = cred.Password,
                      .ObfsPassword = cred.ObfsPassword,
                      .PublicKey = cred.PublicKey,
                      .ShortID = cred.ShortID,
                      .ProbeURL = probeURL};
  if (protocol == "hy2") {
    if (auto err = nodedial::TrustedCert(cred.TLSCert, serverName)) {
      return base::Errorf("%w: %s", ErrCertNotPinned, err.Text());
    }
    spec.TLSCert = cred.TLSCert;
  }
  return spec;
}

base::Error Client::SetNodes(std::string_view nodes_json) {
  if (auto err = checkInit()) return err;
  auto nodes = engine::DecodeNodeSpecs(nodes_json);
  if (!nodes) return nodes.error();
  std::vector<engine::NodeSpec> kept;
  for (const auto& node : *nodes) {
    auto spec = specFor(node);
    if (!spec) {
      if (base::Is(spec.error(), ErrCertNotPinned)) continue;
      return base::Errorf("%s: %w", node.id, spec.error());
    }
    if (auto err = dial_->Register(*spec)) return base::Errorf("%s: %w", node.id, err);
    engine::NodeSpec copy = node;
    copy.protocols = {spec->Protocol};
    kept.push_back(std::move(copy));
  }
  return eng_->SetNodes(kept);
}

// ---- Status and connecting ----

std::string rewriteStatus(std::string_view status) {
  static constexpr std::string_view kSuffix = "~prev\"";
  std::string out;
  out.reserve(status.size());
  std::size_t from = 0;
  for (std::size_t at = status.find(kSuffix); at != std::string_view::npos;
       at = status.find(kSuffix, from)) {
    out.append(status.substr(from, at - from));
    out.push_back('"');
    from = at + kSuffix.size();
  }
  out.append(status.substr(from));
  return out;
}

std::string Client::Status() const {
  if (!eng_) return engine::StatusJSON(engine::Status{.mode = engine::Mode::kAuto});
  return rewriteStatus(eng_->ExportStatus());
}

int Client::tunnelPort() const {
  if (!eng_) return 0;
  const engine::Status status = eng_->Status();
  return status.state == engine::State::kConnected ? status.socksPort : 0;
}

std::pair<std::string, base::Error> Client::Connect(const std::string& prefer) {
  if (auto err = checkInit()) return {Status(), err};
  const std::string wanted = prefer.empty() ? currentPrefer() : prefer;
  stopWatch();
  auto [status, err] = eng_->ExportConnectRegistered(wanted);
  if (!err) {
    pointEntry();
    armWatch();
    closeService();
  } else if (eng_->Status().state == engine::State::kConnected) {
    armWatch();
  }
  return {rewriteStatus(status), err};
}

std::pair<std::string, base::Error> Client::SwitchToAnotherNode(const std::string& prefer) {
  if (auto err = checkInit()) return {Status(), err};
  const std::string wanted = prefer.empty() ? currentPrefer() : prefer;
  stopWatch();
  auto [status, err] = eng_->Switch(wanted);
  if (err) {
    armWatch();
    return {rewriteStatus(engine::StatusJSON(status)), err};
  }
  pointEntry();
  armWatch();
  return {rewriteStatus(engine::StatusJSON(status)), {}};
}

std::string Client::Disconnect() {
  stopWatch();
  DetachTun();
  CloseEntry();
  if (!eng_) return Status();
  return engine::StatusJSON(eng_->Disconnect());
}

// ---- The entry listener ----

std::pair<int, base::Error> Client::ListenEntry() {
  if (auto err = checkInit()) return {0, err};
  return ensureEntry();
}

std::pair<int, base::Error> Client::ensureEntry() {
  std::lock_guard lock(mu_);
  if (!entry_) {
    auto listener = entry::Listener::Listen(0);
    if (!listener) return {0, listener.error()};
    entry_ = std::move(*listener);
    totals_ = {};
  }
  if (const int port = eng_->Status().socksPort; port > 0) (void)entry_->SetUpstream(port);
  return {entry_->Port(), {}};
}

void Client::pointEntry() {
  const int port = eng_->Status().socksPort;
  if (port <= 0) return;
  std::lock_guard lock(mu_);
  if (entry_) (void)entry_->SetUpstream(port);
}

int Client::SystemProxyPort() const {
  std::lock_guard lock(mu_);
  return entry_ ? entry_->Port() : 0;
}

void Client::CloseEntry() {
  std::unique_ptr<entry::Listener> taken;
  {
    std::lock_guard lock(mu_);
    drainEntryLocked();  // what it carried is still to be reported
    taken = std::move(entry_);
    totals_ = {};
  }
  if (taken) (void)taken->Close();
}

void Client::drainEntryLocked() const {
  if (!entry_) return;
  const entry::Counters step = entry_->Take();
  addCounters(totals_, step);
  addCounters(unreported_, step);
}

std::string Client::Traffic() const {
  entry::Counters totals;
  {
    std::lock_guard lock(mu_);
    drainEntryLocked();
    totals = totals_;
  }
  nlohmann::ordered_json out;
  entry::to_json(out, totals);
  return base::EncodeJSON(out);
}

void Client::AttachTun(std::function<void()> close) {
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(tun_, std::move(close));
  }
  if (previous) previous();
}

void Client::DetachTun() {
  std::function<void()> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(tun_, nullptr);
  }
  if (taken) taken();
}

void Client::SetProtectInterface(const std::string& interface_name) {
  if (dial_) dial_->SetProtectInterface(interface_name);
  bool changed = false;
  {
    std::lock_guard lock(probes_->mu);
    changed = probes_->iface != interface_name;
    probes_->iface = interface_name;
  }
  // Spares and the service line dialled before are not bound to this interface: once the
  // adapter captures the machine's traffic, theirs would loop into it.
  if (changed && !checkInit()) {
    pooled_->DropSpares();
    closeService();
  }
}

// ---- Replaced connections ----

void Client::retire(const std::shared_ptr<DrainList>& drain, race::ConnPtr conn) {
  if (!conn) return;
  race::ConnPtr evicted;
  {
    std::lock_guard lock(drain->mu);
    drain->conns.push_back(conn);
    if (drain->conns.size() > kMaxDraining) {
      evicted = drain->conns.front();
      drain->conns.erase(drain->conns.begin());
    }
  }
  if (evicted) (void)evicted->Close();
  drain->after(kDrainTime, [weak = std::weak_ptr<DrainList>(drain), conn] {
    if (const auto list = weak.lock()) {
      std::lock_guard lock(list->mu);
      std::erase(list->conns, conn);
    }
    (void)conn->Close();  // a second close of an evicted connection does nothing
  });
}

nodedial::Conn* unwrapNodeConn(const race::ConnPtr& conn) {
  if (!conn) return nullptr;
  if (auto* node = dynamic_cast<nodedial::Conn*>(conn.get())) return node;
  if (const auto* wrapper = race::As<const race::WithUnwrap>(*conn)) return unwrapNodeConn(wrapper->Unwrap());
  return nullptr;
}

base::Error probeCheck(const base::Context& ctx, race::Conn& conn) {
  nodedial::Conn* node = dynamic_cast<nodedial::Conn*>(&conn);
  if (node == nullptr) {
    if (const auto* wrapper = race::As<const race::WithUnwrap>(conn)) node = unwrapNodeConn(wrapper->Unwrap());
  }
  if (node == nullptr) return {};
  return nodedial::ProbeThrough(ctx, node->SocksPort(), node->ProbeURL());
}

// ---- The seed credentials ----

base::Result<std::string> SeedCredentials(const provisioning::Values& values) {
  // A map of rows: keys in sorted order, each row's members in field order.
  std::map<std::string, nlohmann::ordered_json> rows;
  for (const auto& node : values.seed_nodes) {
    if (node.tls_cert.empty()) return base::Error("client: missing node certificate for " + node.id);
    rows[node.id] = nlohmann::ordered_json{{"password", node.password},
                                           {"obfs_password", node.obfs_password},
                                           {"tls_cert", node.tls_cert}};
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (auto& [id, row] : rows) document[id] = std::move(row);
  return base::EncodeJSON(document);
}

}  // namespace brae::client
