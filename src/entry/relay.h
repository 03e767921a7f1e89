#pragma once
// The two data-path loops of the listener: copying one direction of a CONNECT flow, and
// relaying the datagrams of a UDP association. Both run on their flow's strand.

#include <atomic>
#include <cstdint>

#include "entry/io.h"
#include "entry/socks.h"

namespace brae::entry {

// The listener's counters; lock-free, shared by every flow.
struct Meters {
  std::atomic<std::int64_t> up{0};     // bytes from local clients towards the upstream
  std::atomic<std::int64_t> down{0};   // bytes from the upstream back to local clients
  std::atomic<std::int64_t> conns{0};  // flows started
  std::atomic<std::int64_t> errs{0};   // failed dials and failed copies
};

// Copies `from` into `to` until `from` ends, adding every byte written to `written`. Returns
// the error that ended the copy; a clean end of stream is none. While `from` is idle no copy
// buffer is held, so an idle flow costs its sockets and two coroutine frames.
asio::awaitable<std::error_code> copyStream(tcp::socket& from, tcp::socket& to,
                                            std::atomic<std::int64_t>& written);

// Relays datagrams between a local client's UDP socket and an upstream association until a
// direction fails or `control` (the client's TCP connection) ends; then it returns, leaving
// the sockets to the caller to close. Replies go to the latest sender on `local` and are
// dropped until there is one.
asio::awaitable<void> relayDatagrams(udp::socket& local, Association& upstream,
                                     tcp::socket& control, Meters& meters);

}  // namespace brae::entry
