#pragma once
// A control plane on loopback whose answers the test sets, and a record pointed at it with its
// session file in a private directory.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fake_client_test.h"

namespace brae::app::testing {

class FakeControlPlane {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;
    std::string contentType;
  };

  FakeControlPlane() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type")});
        if (const auto found = handlers_.find(req.method + " " + req.path); found != handlers_.end()) {
          handler = found->second;
        }
      }
      cv_.notify_all();
      if (handler) return handler(req, res);
      res.status = 404;
      res.set_content(R"({"message":"not found"})", "application/json");
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeControlPlane() { server_.stop(); }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void On(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[method + " " + path] = std::move(handler);
  }
  // Answers with a fixed status and JSON body.
  void Answer(const std::string& method, const std::string& path, int status, std::string body) {
    On(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<Seen> Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> matching;
    for (const auto& seen : seen_) {
      if (seen.path == path) matching.push_back(seen);
    }
    return matching;
  }
  int Count(const std::string& path) const { return static_cast<int>(Requests(path).size()); }

  // Waits until `path` was asked at least `count` times; false after 10 s.
  bool WaitFor(const std::string& path, int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      int n = 0;
      for (const auto& seen : seen_) n += seen.path == path ? 1 : 0;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;  // guarded by mu_
  std::vector<Seen> seen_;                   // guarded by mu_
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

// A record talking to a fake control plane, with a private data directory, a fixed machine
// profile and an injected clock.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brae-account-test-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
#ifdef _WIN32
    _putenv_s("APPDATA", dir_.string().c_str());
#else
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
#endif
    app = std::make_unique<App>(client, provisioning::Values{});
    app->api = plane.Origin();
    app->sessionFile = dir_ / "brae" / "session.json";
    app->machine = [this] { return profile; };
    app->now = [this] {
      std::lock_guard lock(clockMu_);
      return clock_;
    };
    app->openPage = [this](const std::string& url) { opened.push_back(url); };
  }
  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(dir_);
  }

  void Advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(clockMu_);
    clock_ += by;
  }
  void SignIn(const std::string& token, const std::string& refresh, const std::string& kind) {
    std::lock_guard lock(app->mu);
    app->token = token;
    app->refresh = refresh;
    app->kind = kind;
  }

  FakeControlPlane plane;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::unique_ptr<App> app;
  platform::MachineProfile profile = platform::assembleProfile("guid-1", "", "", "Test OS 1");
  std::vector<std::string> opened;
  std::filesystem::path dir_;

 private:
  std::mutex clockMu_;
  Clock::time_point clock_ = Clock::time_point{} + std::chrono::hours(1000);
};

}  // namespace brae::app::testing
