#include "warm/warm.h"

#include <utility>

namespace brae::warm {

const base::Error ErrPoolClosed("warm: pool closed");
const base::Error ErrNoUsable("warm: no usable connection");

namespace {

using namespace std::chrono_literals;

Options withDefaults(Options options) {
  if (options.size <= 0) options.size = 2;
  if (options.ttl <= base::Duration::zero()) options.ttl = 45s;
  if (options.checkTimeout <= base::Duration::zero()) options.checkTimeout = 5s;
  return options;
}

Clock orSteady(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

void closeQuietly(const race::ConnPtr& conn) {
  if (conn) (void)conn->Close();
}

// "[a: x b: y]", the bracketed, blank-separated form of a list of texts.
std::string listText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

}  // namespace

Pool::Pool(Options options, Check check, Clock clock)
    : opts_(withDefaults(options)), check_(std::move(check)), now_(orSteady(std::move(clock))) {}

Pool::~Pool() { (void)Close(); }

Offered Pool::Offer(const std::string& key, race::ConnPtr conn) { return offer(std::nullopt, key, std::move(conn)); }

Offered Pool::OfferFrom(std::uint64_t epoch, const std::string& key, race::ConnPtr conn) {
  return offer(epoch, key, std::move(conn));
}

std::uint64_t Pool::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void Pool::Clear() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(mu_);
    ++epoch_;
    entries.swap(entries_);
  }
  for (const auto& [key, entry] : entries) closeQuietly(entry.conn);
}

Offered Pool::offer(std::optional<std::uint64_t> epoch, const std::string& key, race::ConnPtr conn) {
  if (!conn) return {};
  const TimePoint now = now_();
  race::ConnPtr replaced;
  race::ConnPtr evicted;
  {
    std::lock_guard lock(mu_);
    if (closed_ || (epoch && *epoch != epoch_)) return {.taken = false, .back = std::move(conn)};
    ++offered_;
    if (auto it = entries_.find(key); it != entries_.end()) {
      replaced = std::move(it->second.conn);
      entries_.erase(it);
    }
    if (!entries_.empty() && static_cast<int>(entries_.size()) >= opts_.size) {
      // Iterating in key order and replacing only on a strictly earlier time breaks ties
      // towards the smaller key.
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.readyAt < oldest->second.readyAt) oldest = it;
      }
      evicted = std::move(oldest->second.conn);
      entries_.erase(oldest);
    }
    entries_[key] = Entry{.key = key, .conn = std::move(conn), .readyAt = now,
                          .expires = now + opts_.ttl, .epoch = epoch_};
  }
  // Closing can be slow (a proxy-core instance shuts down), so it happens outside the lock.
  closeQuietly(evicted);
  closeQuietly(replaced);
  return {.taken = true, .back = nullptr};
}

base::Result<Taken> Pool::Take(const base::Context& ctx, const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrPoolClosed;
  }
  const TimePoint now = now_();
  for (const std::string& key : keys) {
    if (base::Error err = ctx.Err()) return err;
    Entry entry;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) continue;
      entry = std::move(it->second);
      entries_.erase(it);
    }
    if (now >= entry.expires) {
      closeQuietly(entry.conn);
      countStale();
      continue;
    }
    if (base::Error err = check(ctx, *entry.conn)) {
      if (base::Error done = ctx.Err()) {
        putBack(std::move(entry));
        return done;
      }
      closeQuietly(entry.conn);
      countStale();
      continue;
    }
    std::lock_guard lock(mu_);
    ++hits_;
    return Taken{.conn = std::move(entry.conn), .key = key};
  }
  std::lock_guard lock(mu_);
  ++misses_;
  return ErrNoUsable;
}

bool Pool::Has(const std::string& key) const {
  const TimePoint now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.expires;
}

int Pool::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(entries_.size());
}

base::Error Pool::Close() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    entries.swap(entries_);
  }
  std::vector<std::string> failures;
  for (const auto& [key, entry] : entries) {
    if (base::Error err = entry.conn->Close()) failures.push_back(base::Sprintf("%s: %v", key, err));
  }
  if (failures.empty()) return {};
  return base::Error(base::Sprintf("warm: close: %s", listText(failures)));
}

Stats Pool::Counters() const {
  std::lock_guard lock(mu_);
  return {.size = static_cast<int>(entries_.size()), .offered = offered_, .hits = hits_,
          .stales = stales_, .misses = misses_};
}

base::Error Pool::check(const base::Context& ctx, race::Conn& conn) const {
  if (!check_) return {};
  auto [limited, cancel] = base::Context::WithTimeout(ctx, opts_.checkTimeout);
  base::Error err = check_(limited, conn);
  cancel();
  return err;
}

void Pool::countStale() {
  std::lock_guard lock(mu_);
  ++stales_;
}

// A spare whose check the caller's cancellation cut short goes back unchanged when it still
// fits; otherwise it is closed.
void Pool::putBack(Entry entry) {
  {
    std::lock_guard lock(mu_);
    const bool fits = !closed_ && entry.epoch == epoch_ && !entries_.contains(entry.key) &&
                      static_cast<int>(entries_.size()) < opts_.size;
    if (fits) {
      const std::string key = entry.key;
      entries_.emplace(key, std::move(entry));
      return;
    }
  }
  closeQuietly(entry.conn);
}

}  // namespace brae::warm
