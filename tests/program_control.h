#pragma once
// Talking to the real program under test: a home of the test's own, the program's control
// port, and GNOME's proxy setting as that home's keyfile holds it.

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace brae::testing {

// The environment of a home at `dir`: HOME, XDG_CONFIG_HOME, the keyfile settings backend and
// a PATH of `dir`/bin alone, so that no browser is found.
std::map<std::string, std::string> ProgramEnv(const std::filesystem::path& dir);

// The first line gsettings prints when run with `env`.
std::string GSettings(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// The program's state document; null while it does not answer.
nlohmann::json ControlState();

// A JSON POST to the control port as the page makes it; null without an answer.
nlohmann::json ControlPost(const std::string& path, const nlohmann::json& body);

// The state once `pred` holds, polled every 100 ms; the last one seen when `bound` passes first.
nlohmann::json WaitForState(const std::function<bool(const nlohmann::json&)>& pred,
                            std::chrono::seconds bound = std::chrono::seconds(30));

// A site on 127.0.0.1 for the program to fetch through its tunnel; it stops when the test
// ends, also early.
class Site {
 public:
  httplib::Server server;

  Site() = default;
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site();

  // Starts serving the handlers mounted so far; the port.
  int Start();

 private:
  std::thread serving_;
};

}  // namespace brae::testing
