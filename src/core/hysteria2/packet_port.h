#pragma once
// The UDP socket under QUIC sessions: a server's, shared by its sessions, or a client's own.
// Packets leave in batches and arrive in batches: on Linux one system call carries a run of
// equal-size packets each way (UDP segmentation offload out, GRO in); on Windows (10 2004 and
// later) a run leaves in one call (send segmentation) and packets arrive one by one; where the
// system refuses, packets go one by one. Obfuscates when salamander is on.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "core/hysteria2/wire.h"

namespace brae::core::hysteria2 {

using Strand = asio::strand<asio::any_io_executor>;
using udp = asio::ip::udp;

// What one receive brought: `bytes` in the buffer, cut into packets of `segment` bytes (the
// last may be shorter).
struct Received {
  std::size_t bytes = 0;
  std::size_t segment = 0;
};

class PacketPort {
 public:
  // The largest UDP payload a session writes, salt included.
  static constexpr std::size_t kMaxPacket = 1452;

  PacketPort(Strand strand, std::optional<Salamander> obfs);
  // Opens the socket with the platform's settings for QUIC.
  void Open(const udp& protocol, std::error_code& ec);
  // A client's socket talks to one server: packets to it then leave without an address.
  void Connect(const udp::endpoint& peer, std::error_code& ec);
  udp::socket& socket() { return socket_; }
  const std::optional<Salamander>& obfs() const { return obfs_; }

  // Room for the next packet, written in place; Commit adds what was written to the batch.
  // Nothing else may touch the port in between.
  std::span<std::uint8_t> Space();
  void Commit(std::size_t length, const udp::endpoint& to);
  // Sends the batch.
  void SendBatch();
  // One packet at once, with what is batched before it.
  void Send(std::span<const std::uint8_t> packet, const udp::endpoint& to);

  // Waits for what has arrived, or for the socket's failure.
  asio::awaitable<std::error_code> Receive(std::span<std::uint8_t> buffer, udp::endpoint& from,
                                           Received& got);
  // What has already arrived, without waiting; nothing when nothing has.
  Received TryReceive(std::span<std::uint8_t> buffer, udp::endpoint& from);

  // Calls `each` with every packet of a receive, revealed when obfuscated. Undecodable
  // packets are dropped.
  template <typename F>
  void ForEachPacket(std::span<std::uint8_t> buffer, Received got, F each) const {
    for (std::size_t at = 0; at < got.bytes; at += got.segment) {
      auto packet = buffer.subspan(at, std::min(got.segment, got.bytes - at));
      if (obfs_) packet = obfs_->Reveal(packet);
      if (!packet.empty()) each(std::span<const std::uint8_t>(packet));
    }
  }

 private:
  std::size_t batchLimit() const;
  void sendBatch(std::span<const std::uint8_t> packets, std::size_t segment, std::size_t count,
                 const udp::endpoint& to);
  void sendOneByOne(std::span<const std::uint8_t> packets, std::size_t segment,
                    const udp::endpoint& to);
  std::size_t receiveNow(std::span<std::uint8_t> buffer, udp::endpoint& from,
                         std::size_t& segment, std::error_code& ec);

  udp::socket socket_;
  std::optional<Salamander> obfs_;
  std::optional<udp::endpoint> peer_;
  bool segmentation_ = true;  // off once the system refuses it
#ifdef _WIN32
  bool setSegmentSize(std::size_t size);
  void stopSegmenting();
  std::size_t segment_size_set_ = 0;  // the socket's segmentation size; 0: none
#endif

  // The batch: `count_` packets of `segment_` bytes (the last may be shorter) to `to_`.
  std::vector<std::uint8_t> batch_;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::size_t segment_ = 0;
  udp::endpoint to_;
};

}  // namespace brae::core::hysteria2
