#pragma once
// Sign-in, log-out and devices; the saved session; the background task that keeps it fresh.

#include <chrono>
#include <filesystem>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace brae::base {
class Context;
}

namespace brae::app {

class App;

// "session.json" in the data directory.
std::filesystem::path sessionPath();
// Path of the sealed fleet cache in the data directory.
std::string credsCachePath();
// A fresh random device id in the usual 36-character UUID form.
std::string newDeviceID();

// Reads the session file into the record; an unreadable file leaves only a new device id.
void loadSession(App& app);
// Writes the record's session to the session file, tokens protected for this user. Failures
// leave the previous file.
void saveSession(const App& app);

// Handlers of "/api/session", "/api/logout" and "/api/devices/revoke".
void session(App& app, const httplib::Request& req, httplib::Response& res);
void logout(App& app, const httplib::Request& req, httplib::Response& res);
void revokeDevice(App& app, const httplib::Request& req, httplib::Response& res);

// A guest session for this machine, then the account view.
void signInMachine(App& app);
// Reports this machine for the current session.
void reportDevice(App& app);

inline constexpr auto kSessionTick = std::chrono::seconds(20);
inline constexpr auto kAccountRefreshEvery = std::chrono::seconds(300);

// One wake-up of the session task: refreshes an old account view, or retries the guest session.
class SessionKeeper {
 public:
  explicit SessionKeeper(App& app);
  void Tick();

 private:
  App& app_;
  std::chrono::steady_clock::time_point lastRefresh_;
};

// Wakes every 20 s until `ctx` ends.
void keepSession(App& app, const base::Context& ctx);
// Reports the device and refreshes the account when signed in, else signs in as a guest; then
// keeps the session fresh until the program ends.
void startSessionTask(App& app);

}  // namespace brae::app
