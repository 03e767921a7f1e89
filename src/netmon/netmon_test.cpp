/*
 * Tests the platform-independent netmon logic and smoke-tests the platform monitor. The Debouncer
 * tests feed it made-up times from a fixed origin, and NeedsRenewal, DefaultRoute and Describe are
 * checked with case tables. WatcherTest runs a real Watcher with short quiet and cap periods
 * against a path the fixture holds under its mutex, and waits on a condition variable for reports
 * instead of sleeping. The monitor test only starts and destroys the real monitor and reads the
 * current path.
 */
#include "netmon/netmon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace brae::netmon {
namespace {

using namespace std::chrono_literals;

// These are the same values as the WatcherOptions defaults.
constexpr auto kQuiet = 1500ms;
constexpr auto kCap = 5s;

// One scripted action at atMs milliseconds after the origin; the expected-result fields are read
// only for kTake.
struct Step {
  enum Kind { kEvent, kResume, kTake } kind;
  int atMs;
  // For kTake: whether a burst comes out, with how many events and whether it resumed.
  bool fires = false;
  int events = 0;
  bool resumed = false;
};

struct DebounceCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(Debouncer, CoalescesBurstsAndCapsFlapping) {
  // In "a burst is one", events at 0, 300 and 900 ms make the burst due at 900 + 1500 = 2400 ms,
  // so 2399 gives nothing, 2400 gives three events, and 9000 finds nothing pending. In "flapping
  // is capped", the last event would make it due at 5500 ms, but the cap of 0 + 5000 ms comes
  // first.
  const std::vector<DebounceCase> cases{
      {"nothing pending", {{Step::kTake, 10'000}}},
      {"one event, not yet quiet", {{Step::kEvent, 0}, {Step::kTake, 1499}}},
      {"one event, quiet", {{Step::kEvent, 0}, {Step::kTake, 1500, true, 1}}},
      {"a burst is one", {{Step::kEvent, 0}, {Step::kEvent, 300}, {Step::kEvent, 900}, {Step::kTake, 2399},
                          {Step::kTake, 2400, true, 3}, {Step::kTake, 9000}}},
      {"flapping is capped",
       {{Step::kEvent, 0}, {Step::kEvent, 1000}, {Step::kEvent, 2000}, {Step::kEvent, 3000}, {Step::kEvent, 4000},
        {Step::kTake, 4999}, {Step::kTake, 5000, true, 5}}},
      {"a resume marks its burst", {{Step::kEvent, 0}, {Step::kResume, 100}, {Step::kTake, 1600, true, 2, true}}},
      {"the next burst starts afresh",
       {{Step::kResume, 0}, {Step::kTake, 1500, true, 1, true}, {Step::kEvent, 1600}, {Step::kTake, 3099},
        {Step::kTake, 3100, true, 1, false}}},
  };
  // Step times are offsets from this fixed origin; the real clock is never read.
  const auto origin = Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh debouncer, so no case depends on another.
    Debouncer debouncer(kQuiet, kCap);
    for (const auto& step : c.steps) {
      const auto at = origin + std::chrono::milliseconds(step.atMs);
      if (step.kind != Step::kTake) {
        debouncer.Note(at, step.kind == Step::kResume ? Event::kResume : Event::kNetwork);
        continue;
      }
      SCOPED_TRACE(step.atMs);
      const auto burst = debouncer.Take(at);
      ASSERT_EQ(burst.has_value(), step.fires);
      if (!burst) continue;
      EXPECT_EQ(burst->events, step.events);
      EXPECT_EQ(burst->resumed, step.resumed);
      // After a take, nothing is pending until the next Note.
      EXPECT_FALSE(debouncer.Due().has_value());
    }
  }
}

TEST(Debouncer, DueIsTheEarlierOfQuietAndCap) {
  const auto origin = Clock::time_point{} + 1h;
  Debouncer debouncer(kQuiet, kCap);
  EXPECT_FALSE(debouncer.Due());
  debouncer.Note(origin, Event::kNetwork);
  EXPECT_EQ(debouncer.Due(), origin + kQuiet);
  debouncer.Note(origin + 4s, Event::kNetwork);
  // 4 s + 1.5 s = 5.5 s is later than the 5 s cap, so the cap decides.
  EXPECT_EQ(debouncer.Due(), origin + kCap);
}

TEST(NeedsRenewal, OnlyAChangedPathOrAResume) {
  const Path wifi{.name = "wlan0", .index = 3, .gateway = "192.168.1.1", .addresses = {"192.168.1.20"}};
  Path otherAddress = wifi;
  otherAddress.addresses = {"192.168.1.21"};
  Path otherGateway = wifi;
  otherGateway.gateway = "192.168.1.254";
  // Only the index differs, as when an interface is deleted and added again under the same name.
  Path recreated = wifi;
  recreated.index = 7;
  const Path cable{.name = "eth0", .index = 2, .gateway = "10.0.0.1", .addresses = {"10.0.0.5"}};
  struct Case {
    const char* name;
    Path before, after;
    bool resumed, renew;
  } const cases[] = {
      {"nothing changed", wifi, wifi, false, false},
      {"resume on the same network", wifi, wifi, true, true},
      {"another interface", wifi, cable, false, true},
      {"another address", wifi, otherAddress, false, true},
      {"another gateway", wifi, otherGateway, false, true},
      {"the interface was re-created", wifi, recreated, false, true},
      {"the network went away", wifi, Path{}, false, true},
      {"still no network", Path{}, Path{}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsRenewal(c.before, c.after, c.resumed), c.renew) << c.name;
  }
}

TEST(DefaultRoute, TheLowestMetricDefaultRoute) {
  // The heading is skipped by DefaultRoute whatever it holds; the data lines use the kernel's tab
  // layout.
  const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string text;
    std::string iface, gateway;
  } const cases[] = {
      {"empty", "", "", ""},
      {"no default", heading + "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", ""},
      {"one default", heading + "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "eth0", "10.0.0.1"},
      {"lowest metric wins",
       heading + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0", "10.0.0.1"},
      {"a route that is down does not count",
       heading + "eth0\t00000000\t0100000A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n" +
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "wlan0", "192.168.1.1"},
      {"on the link, no gateway", heading + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "ppp0", ""},
      {"garbage lines are skipped", heading + "eth0 zz\nwlan0\t00000000\t0101A8C0\t0003\t0\t0\tx\t00000000\n", "", ""},
  };
  // In the "down" case, flags 0002 lack the up bit, so the metric-1 route loses to wlan0. In
  // "garbage", the first line has too few fields and the second has the metric "x".
  for (const auto& c : cases) {
    const auto [iface, gateway] = DefaultRoute(c.text);
    EXPECT_EQ(iface, c.iface) << c.name;
    EXPECT_EQ(gateway, c.gateway) << c.name;
  }
}

TEST(Describe, NamesTheInterfaceGatewayAndAddresses) {
  EXPECT_EQ(Describe(Path{}), "none");
  EXPECT_EQ(Describe(Path{.name = "eth0", .index = 2, .gateway = "10.0.0.1", .addresses = {"10.0.0.5", "fd00::5"}}),
            "eth0#2 via 10.0.0.1 [10.0.0.5 fd00::5]");
}

// The watcher against a path the test sets: events are waited for, never slept on.
class WatcherTest : public ::testing::Test {
 protected:
  // The Watcher thread reads the path through Options(), so the path is guarded by the same mutex
  // as the reports.
  void SetPath(Path path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
  }
  Path GetPath() {
    std::lock_guard lock(mu_);
    return path_;
  }
  // Called on the Watcher's thread.
  void OnChange(const Change& change) {
    std::lock_guard lock(mu_);
    changes_.push_back(change);
    changed_.notify_all();
  }
  std::vector<Change> WaitChanges(std::size_t count) {
    std::unique_lock lock(mu_);
    // The 20 s bound keeps a missing report from hanging the test; the size assertions then fail
    // instead.
    changed_.wait_for(lock, 20s, [&] { return changes_.size() >= count; });
    return changes_;
  }
  WatcherOptions Options() {
    // The short quiet and cap keep each burst's delay small while the timing logic stays the same.
    return {.quiet = 20ms, .cap = 200ms, .path = [this] { return GetPath(); }};
  }

  std::mutex mu_;
  std::condition_variable changed_;
  Path path_{.name = "wlan0", .index = 3, .addresses = {"192.168.1.20"}};
  std::vector<Change> changes_;
};

TEST_F(WatcherTest, ReportsANewPathAndAResumeButNotTheSamePath) {
  Watcher watcher(Options(), [this](const Change& change) { OnChange(change); });
  // The same path after a network event: nothing. Then a resume on the same path, then a new
  // interface: one report each, in order.
  watcher.Note(Event::kNetwork);
  // Whether the two notes land in one burst or in two, a burst with only a network event finds the
  // same path and reports nothing, so exactly one report follows.
  watcher.Note(Event::kResume);
  auto changes = WaitChanges(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].resumed);
  EXPECT_EQ(changes[0].before, changes[0].after);

  // The path is changed before the note, so the burst that note starts reads eth0.
  SetPath({.name = "eth0", .index = 2, .addresses = {"10.0.0.5"}});
  watcher.Note(Event::kNetwork);
  changes = WaitChanges(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[1].resumed);
  EXPECT_EQ(changes[1].before.name, "wlan0");
  EXPECT_EQ(changes[1].after.name, "eth0");
}

// Where the system lacks the notifications (wine may have them only as stubs) the monitor
// fails with a reason that names what is missing, and the program goes on without it.
TEST(Monitor, StartsAndStopsOrSaysWhy) {
  // The counter is atomic because notify runs on the monitor's own thread.
  std::atomic<int> events{0};
  auto monitor = StartMonitor([&events](Event) { ++events; });
  if (!monitor.ok()) {
    const std::string why = monitor.error().Text();
    EXPECT_TRUE(why.starts_with("netmon: ")) << why;
#ifndef _WIN32
    // Only the Windows build accepts a monitor that fails to start; elsewhere the failure fails
    // the test.
    ADD_FAILURE() << why;
#endif
    return;
  }
  // Destroying the monitor stops its thread or registrations before the test ends.
  monitor->reset();
  (void)CurrentPath();
}

}  // namespace
}  // namespace brae::netmon
