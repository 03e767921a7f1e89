#pragma once
// A few ready node connections (spares), keyed by node and protocol, so that a connect or a
// switch can take one instead of dialling. Spares expire after a time to live, are checked
// before they are handed out, and the oldest is evicted when the pool is full.
//
// Ownership: a spare offered to the pool belongs to the pool; a spare taken belongs to the
// taker. Every spare the pool drops (replaced, evicted, expired, failed, closed) it closes.
// All operations are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "race/conn.h"

namespace brae::warm {

// "warm: pool closed" and "warm: no usable connection"; compare with base::Is.
extern const base::Error ErrPoolClosed;
extern const base::Error ErrNoUsable;

using TimePoint = std::chrono::steady_clock::time_point;

struct Options {
  int size = 0;                   // maximum number of spares; 0 or less means 2
  base::Duration ttl{};           // how long a spare stays usable; 0 or less means 45 s
  base::Duration checkTimeout{};  // time allowed for checking one spare; 0 or less means 5 s
};

// The health check run on a spare before it is handed out; an empty error means healthy.
using Check = std::function<base::Error(const base::Context&, race::Conn&)>;
// The current time; empty means the steady clock.
using Clock = std::function<TimePoint()>;

struct Entry {
  std::string key;
  race::ConnPtr conn;
  TimePoint readyAt;
  TimePoint expires;
  std::uint64_t epoch = 0;
};

// What Offer did with a connection: taken, or handed back for the caller to close.
struct Offered {
  bool taken = false;
  race::ConnPtr back;
};

struct Taken {
  race::ConnPtr conn;
  std::string key;
};

struct Stats {
  int size = 0;  // spares held, expired ones included
  int offered = 0;
  int hits = 0;
  int stales = 0;
  int misses = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

class Pool {
 public:
  explicit Pool(Options options = {}, Check check = {}, Clock clock = {});
  // Closes every spare still held.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Stores `conn` under `key`, replacing the key's older spare and evicting the oldest one
  // when full. A closed pool hands the connection back untouched.
  Offered Offer(const std::string& key, race::ConnPtr conn);
  // Offer of a connection made in `epoch`: handed back when the pool was cleared since.
  Offered OfferFrom(std::uint64_t epoch, const std::string& key, race::ConnPtr conn);
  // The current epoch; Clear starts a new one.
  std::uint64_t Epoch() const;
  // Closes and drops every spare, and refuses connections made before (the network path they
  // were made over is gone); the pool stays open.
  void Clear();
  // The first usable spare of `keys`, in order; ErrNoUsable when none, ErrPoolClosed, or the
  // context's error when it ends first.
  base::Result<Taken> Take(const base::Context& ctx, const std::vector<std::string>& keys);
  // Whether a spare that has not expired is held under `key`.
  bool Has(const std::string& key) const;
  // Spares held, expired ones included.
  int Len() const;
  // Closes and drops every spare; the pool accepts nothing afterwards.
  base::Error Close();

  Stats Counters() const;
  // The options with their defaults applied.
  const Options& options() const { return opts_; }

 private:
  base::Error check(const base::Context& ctx, race::Conn& conn) const;
  void countStale();
  void putBack(Entry entry);
  Offered offer(std::optional<std::uint64_t> epoch, const std::string& key, race::ConnPtr conn);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_; at most one spare per key
  bool closed_ = false;                   // guarded by mu_
  std::uint64_t epoch_ = 0;               // guarded by mu_
  const Options opts_;
  const Check check_;
  const Clock now_;
  int offered_ = 0;  // guarded by mu_
  int hits_ = 0;     // guarded by mu_
  int stales_ = 0;   // guarded by mu_
  int misses_ = 0;   // guarded by mu_
};

}  // namespace brae::warm
