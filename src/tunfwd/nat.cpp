#include "tunfwd/nat.h"

#include <utility>

namespace brae::tunfwd {

TcpNat::TcpNat(TcpNatSettings settings, NowFunc now) : settings_(settings), now_(std::move(now)) {
  for (std::uint32_t port = settings_.firstPort; port <= settings_.lastPort; ++port) {
    free_.push_back({static_cast<std::uint16_t>(port), Clock::time_point::min()});
  }
}

std::optional<std::uint16_t> TcpNat::allocate() {
  if (free_.empty() || free_.front().freeFrom > now_()) return std::nullopt;
  const auto port = free_.front().port;
  free_.pop_front();
  return port;
}

void TcpNat::release(std::uint16_t port, Clock::time_point freeFrom) {
  // The queue stays ordered by time, so its front is always the next port to become free.
  if (!free_.empty() && free_.back().freeFrom > freeFrom) freeFrom = free_.back().freeFrom;
  free_.push_back({port, freeFrom});
}

void TcpNat::note(Entry& entry, TcpFlags flags, bool fromApplication) {
  entry.lastSeen = now_();
  (fromApplication ? entry.finFromApplication : entry.finFromListener) |= flags.fin;
  const bool ended = flags.rst || (entry.finFromApplication && entry.finFromListener);
  if (ended && !entry.endedAt) entry.endedAt = entry.lastSeen;
}

TcpNat::Outbound TcpNat::FromApplication(const TcpFlowKey& key, TcpFlags flags) {
  const auto known = byKey_.find(key);
  const bool fresh_syn = flags.syn && !flags.ack && !flags.rst;
  if (known != byKey_.end()) {
    auto& entry = entries_.at(known->second);
    // A new connection over the same addresses after the old one ended gets a new port; the
    // old one keeps translating its last segments until it expires.
    if (!(fresh_syn && entry.endedAt)) {
      note(entry, flags, true);
      return {Verdict::Forward, known->second};
    }
  }
  if (!fresh_syn) return {flags.rst ? Verdict::Drop : Verdict::Reset, 0};
  const auto port = allocate();
  if (!port) return {Verdict::Reset, 0};
  entries_[*port] = Entry{.key = key, .lastSeen = now_()};
  byKey_[key] = *port;
  return {Verdict::Forward, *port};
}

std::optional<TcpFlowKey> TcpNat::FromListener(std::uint16_t mappedPort, TcpFlags flags) {
  const auto found = entries_.find(mappedPort);
  if (found == entries_.end()) return std::nullopt;
  note(found->second, flags, false);
  return found->second.key;
}

std::optional<TcpFlowKey> TcpNat::Lookup(std::uint16_t mappedPort) const {
  const auto found = entries_.find(mappedPort);
  if (found == entries_.end()) return std::nullopt;
  return found->second.key;
}

std::size_t TcpNat::Expire() {
  const auto now = now_();
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& entry = it->second;
    const bool rested = entry.endedAt && now - *entry.endedAt >= settings_.cooldown;
    if (!rested && now - entry.lastSeen < settings_.idle) {
      ++it;
      continue;
    }
    if (const auto key = byKey_.find(entry.key); key != byKey_.end() && key->second == it->first) byKey_.erase(key);
    // An ended flow has rested already while its entry lived; an idle one rests from now, as
    // the listener's side may still be in TIME_WAIT.
    release(it->first, rested ? now : now + settings_.cooldown);
    it = entries_.erase(it);
    ++removed;
  }
  return removed;
}

UdpFlowTable::UdpFlowTable(Clock::duration idle, NowFunc now) : idle_(idle), now_(std::move(now)) {}

bool UdpFlowTable::Touch(Endpoint source) {
  const auto [it, inserted] = lastSeen_.insert_or_assign(source, now_());
  return inserted;
}

void UdpFlowTable::Remove(Endpoint source) { lastSeen_.erase(source); }

std::vector<Endpoint> UdpFlowTable::Expire() {
  const auto now = now_();
  std::vector<Endpoint> expired;
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    if (now - it->second >= idle_) {
      expired.push_back(it->first);
      it = lastSeen_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

}  // namespace brae::tunfwd
