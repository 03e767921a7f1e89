#pragma once
// The NAT table of the stack. A TCP flow of an application (source S to destination D) is
// rewritten towards the stack's listener as coming from the fake address and a mapped port;
// the listener's packets to that port are rewritten back. UDP flows are answered in user space
// and only need the table of live sources with idle expiry. Not thread-safe: the stack guards
// each table with its own lock. Time comes from the injected clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "tunfwd/packet.h"

namespace brae::tunfwd {

using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

struct TcpFlowKey {
  Endpoint src;  // the application's side
  Endpoint dst;  // the original destination
  friend bool operator==(const TcpFlowKey&, const TcpFlowKey&) = default;
  friend auto operator<=>(const TcpFlowKey&, const TcpFlowKey&) = default;
};

struct TcpNatSettings {
  std::uint16_t firstPort = 10000;  // mapped ports, inclusive
  std::uint16_t lastPort = 65535;
  // How long a mapped port rests after its flow ended: the listener's side of a flow sits in
  // TIME_WAIT about 60 s, and a port reused earlier is rejected there.
  Clock::duration cooldown = std::chrono::seconds(60);
  // A flow with no packet for this long is forgotten (its port then rests as well).
  Clock::duration idle = std::chrono::hours(2);
};

class TcpNat {
 public:
  TcpNat(TcpNatSettings settings, NowFunc now);

  enum class Verdict { Forward, Reset, Drop };
  struct Outbound {
    Verdict verdict = Verdict::Drop;
    std::uint16_t mappedPort = 0;
  };
  // A segment from an application. Only a SYN (without ACK) makes a new entry; any other
  // segment of an unknown flow is answered with a reset, unless it is a reset itself.
  Outbound FromApplication(const TcpFlowKey& key, TcpFlags flags);
  // A segment of the listener to a mapped port: the flow it belongs to, if any.
  std::optional<TcpFlowKey> FromListener(std::uint16_t mappedPort, TcpFlags flags);
  // The flow of a mapped port without touching it (the listener's accept).
  std::optional<TcpFlowKey> Lookup(std::uint16_t mappedPort) const;
  // Forgets ended flows whose rest is over and idle flows; returns how many were removed.
  std::size_t Expire();
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    TcpFlowKey key;
    Clock::time_point lastSeen;
    bool finFromApplication = false;
    bool finFromListener = false;
    std::optional<Clock::time_point> endedAt;
  };
  struct FreePort {
    std::uint16_t port;
    Clock::time_point freeFrom;
  };

  std::optional<std::uint16_t> allocate();
  void release(std::uint16_t port, Clock::time_point freeFrom);
  void note(Entry& entry, TcpFlags flags, bool fromApplication);

  TcpNatSettings settings_;
  NowFunc now_;
  std::map<std::uint16_t, Entry> entries_;
  std::map<TcpFlowKey, std::uint16_t> byKey_;
  std::deque<FreePort> free_;  // oldest release first
};

// The live UDP sources and when each was last heard of.
class UdpFlowTable {
 public:
  UdpFlowTable(Clock::duration idle, NowFunc now);
  // Marks the source as active; true when it was not in the table.
  bool Touch(Endpoint source);
  void Remove(Endpoint source);
  // Removes and returns the sources idle for the whole timeout.
  std::vector<Endpoint> Expire();
  std::size_t Size() const { return lastSeen_.size(); }

 private:
  Clock::duration idle_;
  NowFunc now_;
  std::map<Endpoint, Clock::time_point> lastSeen_;
};

}  // namespace brae::tunfwd
