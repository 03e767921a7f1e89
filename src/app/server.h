#pragma once
// The loopback control server: the page, the state document and the JSON actions, behind the
// loopback guard.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace brae::app {

class App;

class ControlServer {
 public:
  // `quit` starts the orderly shutdown that a quit request (`brae -quit`, the installer) asks
  // for; it must return at once, the answer goes out after it.
  explicit ControlServer(std::shared_ptr<App> app, std::function<void()> quit = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds host:port, or any free port on host when that fails; returns the bound port.
  base::Result<int> Listen(const std::string& host, int port);
  // Serves on a background thread until Shutdown().
  void Serve();
  // Stops accepting and waits up to `grace` for requests in flight. False when they did not
  // finish in time; the server is then abandoned to the ending process.
  bool Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brae::app
