#pragma once
// The client side of SOCKS5 towards a server on 127.0.0.1 for callers that block: one CONNECT
// as a byte stream, one UDP association as a packet connection. Each call blocks its thread
// until done, so make them on ordinary threads, never on the I/O runtime's own. One Read and
// one Write (or ReadFrom and WriteTo) may run at a time; Close may come from any thread and
// ends the calls in progress.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "entry/udp_frame.h"

namespace brae::entry {

// A point in time after which reads or writes fail with "i/o timeout"; none for no limit.
// Setting one affects the calls in progress too.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // closes

  // Some bytes into `buffer`; 0 at the end of the stream.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  // All of `data`.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data);
  // Ends the sending direction: the peer reads the end of the stream, replies still arrive.
  base::Error CloseWrite();
  base::Error Close();
  // The connected socket underneath, for a caller that moves the bytes itself and then uses
  // neither Read nor Write; it stays open until Close.
  std::intptr_t NativeHandle() const;
  base::Error SetDeadline(Deadline at);
  base::Error SetReadDeadline(Deadline at);
  base::Error SetWriteDeadline(Deadline at);

  struct Impl;

 private:
  friend base::Result<Stream> DialStream(const base::Context&, int, std::string_view);
  explicit Stream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class PacketConn {
 public:
  PacketConn(PacketConn&&) noexcept;
  PacketConn& operator=(PacketConn&&) noexcept;
  ~PacketConn();  // closes

  struct Datagram {
    std::size_t size = 0;  // payload bytes at the start of the buffer
    UdpAddr from;
  };
  // One datagram's payload; a malformed datagram from the relay is an error.
  base::Result<Datagram> ReadFrom(std::span<std::uint8_t> buffer);
  // Sends `payload` to `to` (an IP address; names cannot be sent); the payload size.
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload, const UdpAddr& to);
  // Ends the association: the UDP socket, then the control connection.
  base::Error Close();
  UdpAddr LocalAddr() const;
  base::Error SetDeadline(Deadline at);
  base::Error SetReadDeadline(Deadline at);
  base::Error SetWriteDeadline(Deadline at);

  struct Impl;

 private:
  friend base::Result<PacketConn> AssociateFor(const base::Context&, int);
  explicit PacketConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// One CONNECT through the SOCKS5 server at 127.0.0.1:`port` to `target` ("host:port"; the port
// may be a service name). The context's deadline covers the dial and the exchange; cancelling
// it ends the call.
base::Result<Stream> DialStream(const base::Context& ctx, int port, std::string_view target);

// A UDP association through the SOCKS5 server at 127.0.0.1:`port` (1..65535, else
// "entry: bad upstream port %d"), under the context like DialStream.
base::Result<PacketConn> AssociateFor(const base::Context& ctx, int port);

}  // namespace brae::entry
