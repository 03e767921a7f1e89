#include "app/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/account.h"
#include "app/admission.h"
#include "app/app.h"
#include "app/killswitch.h"
#include "app/lines.h"
#include "app/respond.h"
#include "app/session.h"
#include "app/state.h"
#include "app/tunnel.h"
#include "base/json.h"
#include "base/log.h"
#include "base/threads.h"
#include "platform/platform.h"

namespace brae::embedded {
extern const std::string_view index_html;
}

namespace brae::app {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

constexpr time_t kKeepAliveSeconds = 1;  // so a shutdown meets its grace
// Connections served at once; more wait their turn.
constexpr std::size_t kMaxWorkers = 8;
// How long a worker without work waits for more before it ends.
constexpr auto kWorkerLinger = std::chrono::seconds(5);

// The server's workers, started when connections come and ended after a quiet spell: an idle
// program holds none, where a fixed pool would keep all of them for ever.
class OnDemandWorkers final : public httplib::TaskQueue {
 public:
  OnDemandWorkers() = default;
  OnDemandWorkers(const OnDemandWorkers&) = delete;
  OnDemandWorkers& operator=(const OnDemandWorkers&) = delete;
  ~OnDemandWorkers() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0 || running_ >= kMaxWorkers) {
      wake_.notify_one();
      return;
    }
    ++running_;
    std::thread([this] { work(); }).detach();
  }

  // Lets the queued jobs finish and waits until every worker has ended.
  void shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void work() {
    base::NameThread("control-worker");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, kWorkerLinger, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken || jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    // The last touch of this object: shutdown() may destroy it once the lock is released.
    --running_;
    ended_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t running_ = 0;                 // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

void page(const Request& req, Response& res) {
  if (req.path != "/") return plainError(res, 404, "404 page not found");
  res.status = 200;
  res.set_content(std::string(embedded::index_html), "text/html; charset=utf-8");
}

using AppHandler = void (*)(App&, const Request&, Response&);

void stateHandler(App& app, const Request&, Response& res) { writeJSON(res, stateDocument(app)); }

void connectHandler(App& app, const Request&, Response& res) {
  const auto result = startTunnel(app);
  if (!result.code.empty()) return writeCode(res, result.code, result.message);
  writeJSON(res, nlohmann::ordered_json{{"ok", true}, {"timings", timingsJSON(result.timings)}});
}

void disconnectHandler(App& app, const Request&, Response& res) {
  dropTunnel(app);
  writeOK(res);
}

void setLineHandler(App& app, const Request& req, Response& res) {
  const auto body = base::DecodeJSON(req.body);
  if (!body || !(body->is_object() || body->is_null())) return writeCode(res, "error", "没有这条线路");
  const json* id_member = body->is_object() ? base::FindMember(*body, "id") : nullptr;
  if (id_member != nullptr && !id_member->is_string() && !id_member->is_null()) {
    return writeCode(res, "error", "没有这条线路");
  }
  const std::string id = id_member != nullptr && id_member->is_string() ? id_member->get<std::string>() : "";
  if (auto err = chooseLine(app, id)) return writeCode(res, "error", err.Text());
  writeJSON(res, json{{"ok", true}, {"line", id}});
}

void killSwitchHandler(App& app, const Request& req, Response& res) {
  const auto body = base::DecodeJSON(req.body);
  const json* on = body && body->is_object() ? base::FindMember(*body, "on") : nullptr;
  if (on == nullptr || !on->is_boolean()) return writeCode(res, "error", "请选择开启或关闭");
  setKillSwitch(app, on->get<bool>());
  const auto view = killSwitchView(app);
  writeJSON(res, json{{"ok", true}, {"on", view.on}, {"active", view.active}, {"error", view.error}});
}

}  // namespace

struct ControlServer::Impl {
  std::shared_ptr<App> app;
  std::function<void()> quit;
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  std::thread serving;

  void Route(const std::string& path, AppHandler handler) {
    auto bound = [app = app, handler](const Request& req, Response& res) { handler(*app, req, res); };
    server->Get(path, bound);
    server->Post(path, bound);
  }

  void Route(const std::string& path, httplib::Server::Handler handler) {
    server->Get(path, handler);
    server->Post(path, handler);
  }

  void RegisterRoutes() {
    // The guard decides which methods reach a route; every route answers GET, HEAD and POST.
    Route("/api/state", stateHandler);
    Route("/api/connect", connectHandler);
    Route("/api/disconnect", disconnectHandler);
    Route("/api/line", setLineHandler);
    Route("/api/killswitch", killSwitchHandler);
    Route("/api/session", session);
    Route("/api/logout", logout);
    Route("/api/devices/revoke", revokeDevice);
    Route("/api/bind", bind);
    Route("/api/email-code", emailCode);
    Route("/api/invite", acceptInvite);
    Route("/api/redeem", redeem);
    Route("/api/withdraw", withdraw);
    Route("/api/qr", qrCode);
    Route("/api/offer", offer);
    Route("/api/checkout", checkout);
    Route("/api/sync", syncPay);
    Route("/api/confirm", confirm);
    // The process id lets the asker wait until this process, and its shutdown, are over.
    Route("/api/quit", [this](const Request&, Response& res) {
      writeJSON(res, json{{"ok", true}, {"pid", platform::ProcessID()}});
      if (quit) quit();
    });
    Route(".*", page);  // "/" and every path not listed
  }
};

ControlServer::ControlServer(std::shared_ptr<App> app, std::function<void()> quit)
    : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->quit = std::move(quit);
  auto& server = *impl_->server;
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // The server takes ownership of what this returns.
  server.new_task_queue = [] { return new OnDemandWorkers(); };
  // Exclusive use of the port: a second instance must find this one, not share its port.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
#ifdef _WIN32
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
  });
  admitLocalRequests(server);
  impl_->RegisterRoutes();
}

ControlServer::~ControlServer() {
  if (impl_ && impl_->serving.joinable()) {
    impl_->server->stop();
    impl_->serving.join();
  }
}

base::Result<int> ControlServer::Listen(const std::string& host, int port) {
  // Port 0 asks for any free port, whose number only the any-port bind reports.
  if (port != 0 && impl_->server->bind_to_port(host, port)) return port;
  const int any = impl_->server->bind_to_any_port(host);
  if (any < 0) return base::Errorf("listen tcp %s: no free port", host);
  return any;
}

void ControlServer::Serve() {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->serving = std::thread([server = impl_->server.get(), ended] {
    base::NameThread("control");
    if (!server->listen_after_bind() && server->is_valid()) {
      base::Diag("control server: serving stopped unexpectedly");
    }
    ended->store(true);
  });
  // A stop before the accept loop runs would be lost and leave the loop running for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server->is_running() && !ended->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ControlServer::Shutdown(std::chrono::milliseconds grace) {
  if (!impl_->serving.joinable()) return true;
  // Detached, so that a server that outlives the grace does not hold up the caller.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([impl = impl_.get(), stopped] {
    impl->server->stop();
    impl->serving.join();
    stopped->set_value();
  }).detach();
  if (done.wait_for(grace) == std::future_status::ready) return true;
  // Requests are still running; they end with the process.
  (void)impl_.release();
  return false;
}

}  // namespace brae::app
