#pragma once
// Notices when the machine's way out to the network changes (another default route, another
// physical interface or address, a resume from sleep), so that node connections made over the
// old path are replaced at once instead of when the line watch finds them dead.
//
// The operating system's notifications are many and noisy (our own adapter's routes, address
// lifetimes, links coming and going while a network is joined). A monitor only says "something
// may have changed"; the watcher coalesces a burst of those, reads the path once it is quiet,
// and reports only a path that differs from the last one, or any resume.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace brae::netmon {

using Clock = std::chrono::steady_clock;

// The machine's way out: the interface of the best default route and what identifies it.
struct Path {
  std::string name;  // the interface; empty: no default route
  int index = 0;          // the interface's index; a re-created interface gets a new one
  std::string gateway;
  std::vector<std::string> addresses;  // the interface's addresses, sorted
  bool operator==(const Path&) const = default;
};

// "eth0#2 via 192.0.2.1 [192.0.2.10]", or "none".
std::string Describe(const Path& path);

enum class Event {
  kNetwork,  // a route, link or address notification
  kResume,   // the machine woke from sleep
};

// What a quiet period after some events amounts to.
struct Burst {
  int events = 0;
  bool resumed = false;
};

// Coalesces events: a burst is due once `quiet` passed without a new event, and at the latest
// `cap` after its first event, so that a flapping link cannot hold the reaction off forever.
// Pure logic on the times it is given.
class Debouncer {
 public:
  Debouncer(base::Duration quiet, base::Duration cap);

  void Note(Clock::time_point at, Event event);
  // When the pending burst is due; none while there is none.
  std::optional<Clock::time_point> Due() const;
  // The pending burst when it is due at `now`, which starts over.
  std::optional<Burst> Take(Clock::time_point now);

 private:
  const base::Duration quiet_;
  const base::Duration cap_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
  Burst burst_;
};

// Whether a burst that ended with the path `after` (it was `before`) needs the connections
// renewed: a resume always does, since sleep leaves every connection dead even on the same
// network; otherwise only a change of the path.
bool NeedsRenewal(const Path& before, const Path& after, bool resumed);

// A running source of events of the operating system; it stops when destroyed.
class Monitor {
 public:
  virtual ~Monitor() = default;
};

using Notify = std::function<void(Event)>;

// Starts the platform's monitor; `notify` is called on a thread of the monitor, never after
// the monitor is gone. Linux: netlink route, link and address groups, and resumes noticed by
// the boot clock running ahead of the monotonic one. Windows: route and interface change
// notifications; resumes come from the tray window's power messages instead.
base::Result<std::unique_ptr<Monitor>> StartMonitor(Notify notify);

// The path now, as the platform reports it.
Path CurrentPath();

// Parses /proc/net/route: the interface and gateway of the default route with the lowest
// metric; an empty interface when there is none.
std::pair<std::string, std::string> DefaultRoute(std::string_view proc_net_route);

// A path change as the watcher reports it.
struct Change {
  Path before;
  Path after;
  bool resumed = false;
};

struct WatcherOptions {
  base::Duration quiet = std::chrono::milliseconds(1500);
  base::Duration cap = std::chrono::seconds(5);
  std::function<Path()> path = CurrentPath;  // tests replace it
};

// Debounces the events it is given on a thread of its own and calls `onChange` there for every
// burst that NeedsRenewal. The path at construction is the first "before".
class Watcher {
 public:
  Watcher(WatcherOptions options, std::function<void(const Change&)> onChange);
  // Stops the thread; a running onChange finishes first.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Any thread.
  void Note(Event event);

 private:
  void run();

  const WatcherOptions options_;
  const std::function<void(const Change&)> onChange_;
  std::mutex mu_;
  std::condition_variable wake_;
  Debouncer debouncer_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  Path last_;              // only the thread uses it once it runs
  std::thread thread_;     // last: starts once everything above is set
};

}  // namespace brae::netmon
