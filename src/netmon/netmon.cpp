/*
 * Provides the platform-independent parts of path watching: describing a path, picking the best
 * default route from /proc/net/route text, coalescing events and running the Watcher thread.
 * Watcher::Note stamps each event into the Debouncer under mu_ and wakes the thread. run() sleeps
 * until the burst is Due, takes it, and then, without the lock, reads the path, compares it with
 * last_ and calls onChange_. The destructor sets stopping_ under the lock, wakes the thread and
 * joins it.
 */
#include "netmon/netmon.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "base/threads.h"

namespace brae::netmon {
namespace {

// The bit for an up route in the Flags column.
constexpr unsigned kRouteUp = 0x0001;

// The whole text must be hex: "0100000A" gives 0x0100000A, while "zz", "1g" or an empty string
// give nullopt.
std::optional<unsigned long> Hex(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// /proc/net/route writes an IPv4 address as the hex of its bytes in memory order.
std::string QuadOf(unsigned long value) {
  return std::to_string(value & 0xff) + "." + std::to_string((value >> 8) & 0xff) + "." +
         std::to_string((value >> 16) & 0xff) + "." + std::to_string((value >> 24) & 0xff);
}

}  // namespace

std::string Describe(const Path& path) {
  if (path.name.empty()) return "none";
  std::string text = path.name + "#" + std::to_string(path.index);
  if (!path.gateway.empty()) text += " via " + path.gateway;
  text += " [";
  for (std::size_t i = 0; i < path.addresses.size(); ++i) {
    if (i > 0) text += ' ';
    text += path.addresses[i];
  }
  return text + "]";
}

Debouncer::Debouncer(base::Duration quiet, base::Duration cap) : quiet_(quiet), cap_(cap) {}

// first_ is set only by the burst's first event and bounds it through cap_; last_ moves with every
// event and sets the quiet deadline.
void Debouncer::Note(Clock::time_point at, Event event) {
  if (!first_) first_ = at;
  last_ = at;
  ++burst_.events;
  if (event == Event::kResume) burst_.resumed = true;
}

std::optional<Clock::time_point> Debouncer::Due() const {
  if (!first_) return std::nullopt;
  // With quiet 1.5 s and cap 5 s, events at 0 s and 4 s give min(5.5 s, 5 s), which is 5 s.
  return std::min(last_ + quiet_, *first_ + cap_);
}

std::optional<Burst> Debouncer::Take(Clock::time_point now) {
  const auto due = Due();
  if (!due || now < *due) return std::nullopt;
  // Clearing first_ makes Due() return none until the next Note; exchange hands out the counts and
  // zeroes them.
  first_.reset();
  return std::exchange(burst_, Burst{});
}

// Uses Path's defaulted ==, so a different name, index, gateway or address list all count as a
// change.
bool NeedsRenewal(const Path& before, const Path& after, bool resumed) { return resumed || before != after; }

std::pair<std::string, std::string> DefaultRoute(std::string_view proc_net_route) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::pair<std::string, std::string> best;
  std::optional<unsigned long> bestMetric;
  std::istringstream in{std::string(proc_net_route)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const auto dest = Hex(destination);
    const auto netmask = Hex(mask);
    const auto flagBits = Hex(flags);
    const auto via = Hex(gateway);
    unsigned long cost = 0;
    const auto [end, ec] = std::from_chars(metric.data(), metric.data() + metric.size(), cost);
    // A line with any field that does not parse is skipped, not an error.
    if (!dest || !netmask || !flagBits || !via || ec != std::errc() || end != metric.data() + metric.size()) continue;
    if (*dest != 0 || *netmask != 0 || (*flagBits & kRouteUp) == 0) continue;
    // The comparison is strict, so on a tie the earlier line wins.
    if (bestMetric && cost >= *bestMetric) continue;
    bestMetric = cost;
    // A zero gateway means a route on the link, which is reported as an empty gateway.
    best = {iface, *via == 0 ? std::string() : QuadOf(*via)};
  }
  return best;
}

// Members are initialised in declaration order: debouncer_ reads options_, last_ is read on the
// constructing thread, and thread_ starts last.
Watcher::Watcher(WatcherOptions options, std::function<void(const Change&)> onChange)
    : options_(std::move(options)),
      onChange_(std::move(onChange)),
      debouncer_(options_.quiet, options_.cap),
      last_(options_.path()),
      thread_([this] {
        base::NameThread("netwatch");
        run();
      }) {}

Watcher::~Watcher() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under the lock, so run() cannot miss it between checking the flag and
    // starting to wait.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watcher::Note(Event event) {
  {
    std::lock_guard lock(mu_);
    debouncer_.Note(Clock::now(), event);
  }
  wake_.notify_all();
}

// The lock is held except while a burst is handled, so Note blocks only briefly.
void Watcher::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto due = debouncer_.Due();
    if (!due) {
      // Without a pending burst, the thread waits with no deadline; a spurious wake only loops
      // back.
      wake_.wait(lock);
      continue;
    }
    // The predicate makes this true only when stopping; on a timeout it is false and the burst is
    // taken.
    if (wake_.wait_until(lock, *due, [this] { return stopping_; })) return;
    const auto burst = debouncer_.Take(Clock::now());
    // A Note during the wait can push last_ forward, making Take too early; the loop then waits
    // for the new deadline.
    if (!burst) continue;  // another event moved the deadline
    // The path read and onChange_ run without the lock, so Note callers are not held up by them.
    lock.unlock();
    Path now = options_.path();
    if (NeedsRenewal(last_, now, burst->resumed)) {
      base::Diagf("netmon: %s: %s -> %s", burst->resumed ? "resumed" : "path changed", Describe(last_), Describe(now));
      // last_ takes a copy of the new path before `now` is moved into after.
      const Change change{.before = std::exchange(last_, now), .after = std::move(now), .resumed = burst->resumed};
      onChange_(change);
    }
    lock.lock();
  }
}

}  // namespace brae::netmon
