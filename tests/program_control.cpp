#include "program_control.h"

#include <httplib.h>

#include <thread>

#include "child_process.h"

namespace brae::testing {
namespace {

constexpr int kControlPort = 19731;
constexpr auto kGSettingsBound = std::chrono::seconds(30);

}  // namespace

std::map<std::string, std::string> ProgramEnv(const std::filesystem::path& dir) {
  return {{"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
          {"GSETTINGS_BACKEND", "keyfile"},
          {"PATH", (dir / "bin").string()}};
}

std::string GSettings(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  ChildProcess run("/usr/bin/gsettings", args, env);
  const auto line = run.ReadLine(kGSettingsBound);
  run.Wait(kGSettingsBound);
  return line.value_or("");
}

nlohmann::json ControlState() {
  httplib::Client control("127.0.0.1", kControlPort);
  const auto res = control.Get("/api/state");
  if (!res || res->status != 200) return {};
  // With allow_exceptions false, a body that is not JSON gives a discarded value instead of
  // throwing, and WaitForState skips such values.
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json ControlPost(const std::string& path, const nlohmann::json& body) {
  httplib::Client control("127.0.0.1", kControlPort);
  control.set_read_timeout(60, 0);
  // The Origin header names the control port itself, as a page served from it would. The guard
  // refuses POSTs that carry another origin.
  const auto res = control.Post(path, {{"Origin", "http://127.0.0.1:" + std::to_string(kControlPort)}}, body.dump(),
                                "application/json");
  if (!res) return {};
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json WaitForState(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  nlohmann::json state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = ControlState();
    if (!state.is_discarded() && !state.is_null() && pred(state)) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return state;
}

Site::~Site() {
  server.stop();
  if (serving_.joinable()) serving_.join();
}

int Site::Start() {
  const int port = server.bind_to_any_port("127.0.0.1");
  serving_ = std::thread([this] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace brae::testing
