#include "app/app.h"

#include <nlohmann/json.hpp>

#include "app/control.h"
#include "app/session.h"
#include "app/tunnel.h"
#include "app/window.h"
#include "base/addr.h"
#include "base/json.h"
#include "base/log.h"
#include "base/threads.h"
#include "client/detour.h"

namespace brae::app {
namespace {

struct SeedNode {
  const char* id;
  const char* region;
  double weight;
};
constexpr SeedNode kSeedNodes[] = {
    {"jp-01", "JP", 0.35}, {"us-01", "US", 0.25}, {"th-01", "TH", 0.20}, {"tcn-01", "TH", 0.20}};
constexpr const char* kSeedPort = "8443";
constexpr const char* kSeedASN = "AS16509";

}  // namespace

namespace {
constexpr auto kControlPlaneTimeout = std::chrono::seconds(20);
constexpr auto kMirrorTimeout = std::chrono::seconds(12);

// The program's requests to its own service try the direct path first and detour through a node
// when it fails: the live tunnel, or for the control plane a service line opened for it. The
// mirrors detour only through the live tunnel.
std::shared_ptr<httpc::Transport> detourTransport(const std::shared_ptr<client::Client>& client,
                                                  bool serviceLine) {
  client::detour::Hooks hooks;
  if (client) {
    hooks.port = [client] { return client->tunnelPort(); };
    if (serviceLine) {
      hooks.service = [client](const base::Context& ctx) { return client->servicePort(ctx); };
      hooks.failed = [client](int port) { client->lineFailed(port); };
    }
  }
  return std::make_shared<client::detour>(client::detour::directTransport(), std::move(hooks));
}

}  // namespace

App::App(std::shared_ptr<client::Client> client, const provisioning::Values& values)
    : eng(std::move(client)),
      http(detourTransport(eng, true), kControlPlaneTimeout),
      mirrorHTTP(detourTransport(eng, false), kMirrorTimeout),
      provisioning(values),
      remote(remoteSettings(values, "")),
      openPage([](const std::string& url) { openBrowser(url); }) {}

App::~App() {
  // The report loop may call back into this record to renew a token; it ends first.
  if (eng) eng->StopReporting();
  stopTasks();
}

std::string App::currentToken() const {
  std::lock_guard lock(mu);
  return token;
}

std::string App::inviteBase() const {
  std::lock_guard lock(mu);
  return invite;
}

void App::startTask(std::function<void(const base::Context&)> task, std::string name) {
  std::lock_guard lock(tasksMu_);
  if (lifetime_.context.Done()) return;
  // Short tasks (account refreshes) come often; their threads must not pile up.
  std::erase_if(tasks_, [](const Task& finished) { return finished.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([this, done, task = std::move(task), name = std::move(name)] {
                          base::NameThread(name);
                          task(lifetime_.context);
                          done->store(true);
                        })});
}

bool App::shutdown(std::optional<Clock::duration> patience) {
  stopTunnel(*this);
  if (eng) {
    eng->StopReporting();
    eng->Disconnect();
  }
  return stopTasks(patience);
}

bool App::stopTasks(std::optional<Clock::duration> patience) {
  lifetime_.cancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    // A task that ends the program itself cannot wait for itself.
    if (task.thread.get_id() == std::this_thread::get_id()) task.thread.detach();
  }
  if (!patience) return true;  // the threads are joined as `tasks` goes
  // A task in the middle of a request or a dial may not see the cancellation for many seconds;
  // the program does not wait for it that long.
  const auto deadline = Clock::now() + *patience;
  for (const auto& task : tasks) {
    while (!task.done->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::erase_if(tasks, [](const Task& task) { return task.done->load() || !task.thread.joinable(); });
  if (tasks.empty()) return true;
  std::lock_guard lock(tasksMu_);
  for (auto& task : tasks) tasks_.push_back(std::move(task));
  return false;
}

std::string seedNodesJSON(const provisioning::Values& values) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& seed : kSeedNodes) {
    std::string host;
    for (const auto& provisioned : values.seed_nodes) {
      if (provisioned.id == seed.id) host = provisioned.host;
    }
    nodes.push_back({{"id", seed.id},
                     {"entry", base::JoinHostPort(host, kSeedPort)},
                     {"region", seed.region},
                     {"asn", kSeedASN},
                     {"protocols", {"hy2"}},
                     {"weight", seed.weight}});
  }
  return base::EncodeJSON(nodes);
}

base::Result<std::shared_ptr<App>> newApp(const std::string& origin, const std::string& invite,
                                          const provisioning::Values& provisioning,
                                          std::shared_ptr<nodedial::Core> core, client::Options options) {
  auto client = client::Client::New(provisioning, std::move(core), std::move(options));
  const auto seed_credentials = client::SeedCredentials(provisioning);
  if (!seed_credentials.ok()) return seed_credentials.error();
  if (auto err = client->SetCredentials(*seed_credentials)) return err;
  if (auto err = client->SetCredentialCache(credsCachePath())) base::Diag("cred cache: " + err.Text());
  if (auto err = client->SeedNodes(seedNodesJSON(provisioning))) return err;

  auto app = std::make_shared<App>(std::move(client), provisioning);
  {
    std::lock_guard lock(app->mu);
    app->api = origin;
    app->invite = invite;
  }
  app->sessionFile = sessionPath();
  // A usage report refused for its token renews it the way the shell's own requests do.
  app->eng->SetTokenRenewer([record = app.get()](const std::string& refused) { return renew(*record, refused); });
  loadSession(*app);
  std::string device, token;
  {
    std::lock_guard lock(app->mu);
    device = app->device;
    token = app->token;
  }
  if (auto err = app->eng->StartReporting(origin, device, token)) {
    std::lock_guard lock(app->mu);
    app->note = friendly(err.Text());
  }
  {
    std::lock_guard lock(app->mu);
    app->wantGuest = app->token.empty();
  }
  startSessionTask(*app);
  return app;
}

}  // namespace brae::app
