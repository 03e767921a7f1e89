// The service line: a node connection that the client opens only for its own requests (control
// plane, reports) while there is no tunnel, raced among the best nodes of the fleet and the
// last-resort lines, kept while it is used and closed after two idle minutes.

#include <algorithm>

#include "base/chan.h"
#include "base/threads.h"
#include "client/client.h"
#include "engine/engine.h"
#include "nodedial/probe.h"
#include "race/race.h"

namespace brae::client {
namespace {

using namespace std::chrono_literals;

// Defaults for the line's own idle, retry, dialMax and stagger settings: orDefault picks them
// whenever the field is not positive; kServiceCheck always bounds a probe.
constexpr base::Duration kServiceIdle = 120s;
constexpr base::Duration kServiceRetry = 30s;
constexpr base::Duration kServiceDialMax = 10s;
constexpr base::Duration kServiceStagger = 3s;
constexpr base::Duration kServiceCheck = 6s;
// Report callers may open a line only in the first 45 s of each 10-minute window, which starts at
// the first report call after the previous window ended.
constexpr auto kLoopWindow = 10min;
constexpr auto kLoopOpening = 45s;
// Candidates are cut into groups of three, nine at most in all: twelve fleet nodes give three full
// groups and no last-resort group.
constexpr std::size_t kGroupSize = 3;
constexpr std::size_t kCandidateBudget = 9;

// Zero or negative means unset: orDefault(0s, 30s) gives 30s, orDefault(5s, 30s) gives 5s.
base::Duration orDefault(base::Duration value, base::Duration fallback) {
  return value > base::Duration::zero() ? value : fallback;
}

void joinIfRunning(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace

// Follows Unwrap through wrapper connections until a layer reports its own SOCKS port; returns 0
// for null or when no layer has one, and the dial treats that connection as unusable.
int socksPortOf(const race::ConnPtr& conn) {
  if (!conn) return 0;
  if (const auto* own = race::As<const race::WithSocksPort>(*conn)) return own->SocksPort();
  if (const auto* wrapper = race::As<const race::WithUnwrap>(*conn)) return socksPortOf(wrapper->Unwrap());
  return 0;
}

// A live tunnel's port wins; otherwise returns the open line's port, or starts one open attempt
// shared by every concurrent caller and waits for it. Returns 0 during the retry pause, after a
// failed open, or when ctx ends first.
int Client::servicePort(const base::Context& ctx) {
  if (const int port = tunnelPort(); port > 0) return port;
  if (checkInit()) return 0;
  serviceLine& line = *service_;
  // Declared before the lock, so it is released after the lock: its callback takes the lock.
  auto wake = ctx.OnCancel([&line] {
    const std::lock_guard lock(line.mu);
    line.dialed.notify_all();
  });
  std::thread finished;
  std::unique_lock lock(line.mu);
  if (line.conn) {
    // Each use refreshes used, which pushes the idle close further out.
    line.used = clock();
    return line.port;
  }
  // A zero failed time means no failure is recorded; after one, no attempt is made until the retry
  // span has passed: with 30 s, a call 29 s later gets 0 and a call 31 s later dials.
  if (line.failed != SystemClock::time_point{} && clock() - line.failed < orDefault(line.retry, kServiceRetry)) {
    return 0;
  }
  // Only one opener runs at a time, and a caller arriving during a dial just waits below; once
  // closing is set, no opener starts and the wait returns at once.
  if (!line.dialing && !line.closing) {
    line.dialing = true;
    // The old opener's handle is swapped out here and joined only after the lock is released,
    // because that thread takes the same lock on its way out.
    finished = std::exchange(line.opener, std::thread([this] {
      base::NameThread("service-line");
      openService();
    }));
  }
  lock.unlock();
  joinIfRunning(finished);  // the previous attempt, long over
  lock.lock();
  // Woken by openService's notify_all once dialing clears, or by the OnCancel callback when ctx
  // ends; a caller that stops waiting leaves the attempt running for later callers.
  line.dialed.wait(lock, [&] { return !line.dialing || ctx.Done(); });
  if (!line.conn) return 0;
  line.used = clock();
  return line.port;
}

// Example: the first call at t opens a window and may dial; a call at t+46s gets 0 without
// dialing; a call at t+10min+46s starts a new window and dials.
int Client::loopServicePort(const base::Context& ctx) {
  {
    const std::lock_guard lock(service_->mu);
    const auto now = clock();
    if (service_->loopAt == SystemClock::time_point{} || now - service_->loopAt >= kLoopWindow) {
      service_->loopAt = now;
    }
    if (now - service_->loopAt > kLoopOpening) return 0;
  }
  return servicePort(ctx);
}

// Runs on the opener thread. It dials under a deadline of 10 s by default and stores a winning
// connection unless stopping has begun. It records the failure time only when groups were actually
// tried, then clears dialing and wakes the waiters.
void Client::openService() {
  serviceLine& line = *service_;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  orDefault(line.dialMax, kServiceDialMax));
  {
    const std::lock_guard lock(line.mu);
    // Published so that stopService can cut the dial short.
    line.cancelOpen = cancel;
  }
  serviceDialed dialed = dialService(ctx);
  cancel();
  bool opened = false;
  {
    const std::lock_guard lock(line.mu);
    line.cancelOpen = nullptr;
    if (dialed.conn && !line.closing) {
      line.conn = std::exchange(dialed.conn, nullptr);
      line.port = dialed.port;
      line.failed = {};
      line.used = clock();
      opened = true;
    } else if (!dialed.conn && dialed.attempted) {
      line.failed = clock();
    }
  }
  if (dialed.conn) (void)dialed.conn->Close();  // the client went away meanwhile
  // The idle timer runs before any caller can use the line.
  if (opened) scheduleIdleClose(orDefault(line.idle, kServiceIdle));
  {
    const std::lock_guard lock(line.mu);
    // Cleared last and under the lock, so a waiter sees conn and port together with dialing.
    line.dialing = false;
  }
  line.dialed.notify_all();
}

// Races the groups from serviceGroups. The first starts at once, and each next one starts after a
// stagger (3 s by default) or as soon as a group brings nothing usable. The first connection with
// a SOCKS port wins.
Client::serviceDialed Client::dialService(const base::Context& ctx) {
  // An injected serviceDial_ takes precedence over dialing through dial_.
  race::DialFunc dial = serviceDial_;
  if (!dial && dial_) {
    dial = [node = dial_](const base::Context& c, const race::Candidate& cand) { return node->Dial(c, cand); };
  }
  if (!dial) return {};
  const auto groups = serviceGroups();
  if (groups.empty()) return {};

  auto [race_ctx, cancel] = base::Context::WithCancel(ctx);
  const auto outcomes = std::make_shared<base::Chan<serviceDialed>>(groups.size());
  std::vector<std::thread> running;
  const auto launch = [&, race_ctx = race_ctx] {
    // Each launch takes the group at running.size(), so groups start in order, best first.
    running.emplace_back([group = groups[running.size()], dial, outcomes, race_ctx] {
      const auto [result, err] = race::Dial(race_ctx, group, dial, race::Options{.maxCandidates = 3});
      serviceDialed outcome{.attempted = true};
      if (result && result->conn) {
        // A connection without a SOCKS port is closed at once and counts as an empty outcome.
        if (const int port = socksPortOf(result->conn); port > 0) {
          outcome.conn = result->conn;
          outcome.port = port;
        } else {
          (void)result->conn->Close();
        }
      }
      outcomes->Send(std::move(outcome));
    });
  };

  launch();
  std::size_t in_flight = 1;
  serviceDialed won{.attempted = true};
  const auto stagger = orDefault(service_->stagger, kServiceStagger);
  while (in_flight > 0) {
    auto [timer, stop_timer] = base::Context::WithTimeout(race_ctx, stagger);
    // Waits at most one stagger; a timeout gives no outcome and only lets the next group start.
    auto outcome = outcomes->Recv(timer);
    stop_timer();
    if (outcome) {
      --in_flight;
      if (outcome->conn) {
        won = std::move(*outcome);
        break;
      }
    } else if (ctx.Done()) {
      break;
    }
    // An empty outcome or the stagger timer: the next group goes at once.
    if (running.size() < groups.size() && !ctx.Done()) {
      launch();
      ++in_flight;
    }
  }
  // Ends race_ctx, telling groups still dialling to stop.
  cancel();

  // Groups still in flight end soon after the cancel; whatever they bring is closed.
  std::thread reaper([running = std::move(running), outcomes]() mutable {
    for (auto& thread : running) thread.join();
    outcomes->Close();
    while (auto late = outcomes->Recv()) {
      if (late->conn) (void)late->conn->Close();
    }
  });
  // Only one reaper is kept; the one it replaces is joined here, outside the lock.
  std::thread previous;
  {
    const std::lock_guard lock(service_->mu);
    previous = std::exchange(service_->reaper, std::move(reaper));
  }
  joinIfRunning(previous);
  return won;
}

// Fleet snapshot, or the engine's nodes when that is empty, sorted heaviest first with ties kept
// in order, followed by last-resort lines while budget remains.
std::vector<std::vector<race::Candidate>> Client::serviceGroups() {
  auto fleet = fleetSnapshot();
  if (fleet.empty() && eng_) fleet = eng_->Nodes();
  std::stable_sort(fleet.begin(), fleet.end(),
                   [](const engine::NodeSpec& a, const engine::NodeSpec& b) { return a.weight > b.weight; });

  std::vector<std::vector<race::Candidate>> groups;
  std::size_t budget = kCandidateBudget;
  const auto cut = [&](const std::vector<engine::NodeSpec>& nodes) {
    for (std::size_t i = 0; i < nodes.size() && budget > 0; i += kGroupSize) {
      std::vector<race::Candidate> group;
      for (std::size_t j = i; j < nodes.size() && j < i + kGroupSize && budget > 0; ++j, --budget) {
        // The protocol comes from the registered spec when dial_ knows the node, otherwise from
        // the node's first listed protocol, otherwise it is empty.
        const auto registered = dial_ ? dial_->Spec(nodes[j].id) : std::nullopt;
        std::string protocol = registered ? registered->Protocol
                               : nodes[j].protocols.empty() ? std::string()
                                                            : nodes[j].protocols.front();
        // Weights fall by 0.01 per place within a group (1.0, 0.99, 0.98), and every group starts
        // again at 1.0.
        group.push_back({nodes[j].id, std::move(protocol), 1.0 - 0.01 * static_cast<double>(group.size())});
      }
      groups.push_back(std::move(group));
    }
  };
  cut(fleet);
  // Nine fleet nodes spend the whole budget; four fleet nodes give groups of 3 and 1, then up to 5
  // last-resort candidates in groups of up to three.
  if (budget > 0 && dial_) cut(registerLastResort());
  return groups;
}

// The timer holds only a weak_ptr, so once the line is gone a pending timer does nothing.
void Client::scheduleIdleClose(base::Duration delay) {
  const std::weak_ptr<serviceLine> weak = service_;
  const auto after = after_;
  const auto now = now_;
  // Re-arms itself until the line has been idle long enough.
  struct Rearm {
    std::weak_ptr<serviceLine> line;
    std::function<void(base::Duration, std::function<void()>)> after;
    std::function<SystemClock::time_point()> now;
    void operator()() const {
      const auto held = line.lock();
      if (!held) return;
      const auto remaining = closeIdleRemaining(held, now ? now() : SystemClock::now());
      // Re-arms for exactly the idle time left: with use at t=100s and the timer at t=160s, 60 s
      // remain, so it re-arms for 60 s and closes at t=221s.
      if (remaining > base::Duration::zero()) after(remaining, *this);
    }
  };
  after_(delay, Rearm{weak, after, now});
}

// Closes the line once its idle span is used up, calling Close outside the lock; a zero result
// with no line stops the re-arming.
base::Duration Client::closeIdleRemaining(const std::shared_ptr<serviceLine>& line, SystemClock::time_point now) {
  race::ConnPtr idle;
  base::Duration remaining{};
  {
    const std::lock_guard lock(line->mu);
    if (!line->conn) return base::Duration::zero();
    remaining = orDefault(line->idle, kServiceIdle) - (now - line->used);
    if (remaining <= base::Duration::zero()) {
      idle = std::exchange(line->conn, nullptr);
      line->port = 0;
    }
  }
  if (idle) (void)idle->Close();
  return remaining;
}

// Reacts to a failed request through port by running at most one background probe; on a probe
// error the line is closed only if it still has that port. Calls for another port, with no line,
// during a check or while stopping are ignored.
void Client::lineFailed(int port) {
  if (port <= 0) return;
  serviceLine& line = *service_;
  std::thread finished;
  {
    const std::lock_guard lock(line.mu);
    if (!line.conn || line.port != port || line.checking || line.closing) return;
    line.checking = true;
    finished = std::exchange(line.checker, std::thread([this, port] {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kServiceCheck);
      const base::Error err = probeService(ctx, port);
      cancel();
      race::ConnPtr broken;
      {
        const std::lock_guard inner(service_->mu);
        service_->checking = false;
        if (err && service_->conn && service_->port == port) {
          broken = std::exchange(service_->conn, nullptr);
          service_->port = 0;
        }
      }
      if (broken) (void)broken->Close();
    }));
  }
  joinIfRunning(finished);
}

// An injected probe wins; otherwise it probes through port against probeURL_, which is read under
// mu_.
base::Error Client::probeService(const base::Context& ctx, int port) const {
  if (serviceProbe_) return serviceProbe_(ctx, port);
  std::string url;
  {
    const std::lock_guard lock(mu_);
    url = probeURL_;
  }
  return nodedial::ProbeThrough(ctx, port, url);
}

void Client::closeService() {
  race::ConnPtr open;
  {
    const std::lock_guard lock(service_->mu);
    open = std::exchange(service_->conn, nullptr);
    service_->port = 0;
  }
  if (open) (void)open->Close();
}

// Setting closing blocks new openers and checks, and cancelOpen cuts a running dial short. The
// reaper is taken only after the opener has been joined, because the opener's dialService may
// install a new one.
void Client::stopService() {
  std::function<void()> cancel;
  std::thread opener, checker, reaper;
  {
    const std::lock_guard lock(service_->mu);
    service_->closing = true;
    cancel = service_->cancelOpen;
    opener = std::move(service_->opener);
    checker = std::move(service_->checker);
  }
  if (cancel) cancel();
  joinIfRunning(opener);
  joinIfRunning(checker);
  {
    const std::lock_guard lock(service_->mu);
    reaper = std::move(service_->reaper);
  }
  joinIfRunning(reaper);
  closeService();
}

}  // namespace brae::client
