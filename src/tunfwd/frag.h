#pragma once
// IPv4 fragment reassembly: a large UDP datagram reaches the TUN device in several fragments.
// Bounded: few datagrams in progress, each at most 65,535 bytes, each dropped when its pieces
// do not all arrive in time; overlapping pieces drop the datagram. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

#include "tunfwd/nat.h"
#include "tunfwd/packet.h"

namespace brae::tunfwd {

struct ReassemblySettings {
  Clock::duration timeout = std::chrono::seconds(30);
  std::size_t maxDatagrams = 64;
};

class Reassembler {
 public:
  Reassembler(ReassemblySettings settings, NowFunc now);
  // Takes one fragment; returns the whole packet (the first fragment's header, no fragment
  // fields) when this was the last missing piece.
  std::optional<Bytes> Add(const Ipv4Packet& fragment);
  std::size_t Pending() const { return pending_.size(); }

 private:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint8_t, std::uint16_t>;
  struct Datagram {
    Clock::time_point started;
    Bytes header;                          // from the fragment at offset 0
    std::map<std::size_t, Bytes> pieces;   // by offset
    std::optional<std::size_t> total;      // payload size, known from the last fragment
  };
  void expire();
  static bool complete(const Datagram& datagram);
  static Bytes assemble(const Datagram& datagram);

  ReassemblySettings settings_;
  NowFunc now_;
  std::map<Key, Datagram> pending_;
};

}  // namespace brae::tunfwd
