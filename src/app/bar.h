#pragma once
// The status picture of the tray: the facts it is made from, the pure texts, and the model that
// gathers the facts from the application and runs the tray's actions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/autostart.h"

namespace brae::app {

class App;

using WallClock = std::chrono::system_clock;

// What the picture is made from.
struct facts {
  std::string State;   // "idle", "connecting", "connected", "switching" or "failed"
  std::string Reason;  // in the user's words
  std::string Place;
  std::int64_t LatencyMs = 0;
  std::int64_t Seconds = 0;
  std::int64_t Bytes = 0;
  bool Connecting = false;
  std::int64_t UpRate = 0;
  std::int64_t DownRate = 0;
  bool SignedIn = false;
  nlohmann::json AccountView = nlohmann::json::object();
  std::string ChosenLine;
  std::vector<std::map<std::string, std::string>> LineList;
  std::string Error;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
};

struct barLine {
  std::string ID;  // empty for the automatic entry
  std::string Title;
  bool On = false;
  bool operator==(const barLine&) const = default;
};

// The finished picture.
struct barView {
  std::string Tone = "off";  // "on", "off" or "alert"
  std::string Up;            // rate texts, empty unless live
  std::string Down;
  std::string Head;
  std::string Detail;
  std::string Toggle;
  bool Live = false;
  bool Busy = false;
  std::string Route;
  std::vector<barLine> Lines;
  std::string Plan;
  bool Autostart = false;
  bool KillSwitch = false;
  bool operator==(const barView&) const = default;
};

// Rates from successive byte totals.
struct meter {
  std::chrono::steady_clock::time_point at{};  // zero before the first sample
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t upRate = 0;
  std::int64_t downRate = 0;

  // Up and down bytes per second; samples less than 500 ms apart give the last rates again.
  std::pair<std::int64_t, std::int64_t> read(std::chrono::steady_clock::time_point now, std::int64_t up_total,
                                             std::int64_t down_total);
};

barView barFrom(WallClock::time_point now, const facts& in);
// The account's plan and how long it lasts; values of another type than expected are ignored.
std::string planText(bool signed_in, const nlohmann::json& account, WallClock::time_point now);
std::string sessionText(std::int64_t latency_ms, std::int64_t seconds, std::int64_t bytes);
std::string speedText(std::int64_t bytes_per_second);
std::string bytesText(std::int64_t bytes);

// The facts of the running application (the same sources as the state document).
facts barFacts(App& app);

// The tray's model: the picture once a second, and the menu's actions.
class bar {
 public:
  bar(App& app, std::string url, class autostart startup);

  barView look();
  std::pair<std::int64_t, std::int64_t> rates() const;

  // Connects, or disconnects when the picture was live.
  void toggle(bool live);
  void pick(const std::string& id);
  void autostart(bool on);
  void killSwitch(bool on);
  void failed(const std::string& text);

  App& application() const { return a_; }
  const std::string& url() const { return url_; }

  // The wall clock of the plan texts and the way the web interface is opened; tests replace them.
  std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
  std::function<void(const std::string&)> open;

 private:
  App& a_;
  const std::string url_;
  const class autostart startup_;
  mutable std::mutex mu_;
  meter meter_;         // guarded by mu_
  std::string err_;     // guarded by mu_
  std::string errAt_;   // guarded by mu_
};

}  // namespace brae::app
