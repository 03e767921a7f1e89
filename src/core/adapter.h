#pragma once
// What the core's protocols plug into: an outbound carries streams and datagrams to a
// destination; a server-side inbound accepts clients and hands their flows to an outbound.
// Each protocol offers a configuration check and a factory; the core's registry maps the
// configuration's "type" names to them. Pulls in asio: include it only from core sources.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brae::core {

// A destination or a source: a host name or IP literal, and a port.
struct Address {
  std::string host;
  std::uint16_t port = 0;

  // "host:port", brackets around IPv6 literals.
  std::string String() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// The end of a stream: reads return this error once the peer has finished sending.
extern const base::Error ErrEOF;

// One byte stream through an outbound or from an inbound's client. Use it on one executor;
// one read and one write may be outstanding at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes (at least one) into `buffer`, or an error; `ErrEOF` at the end of the stream.
  virtual asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) = 0;
  // All of `data`, or an error.
  virtual asio::awaitable<base::Error> WriteAll(std::span<const std::uint8_t> data) = 0;
  // Tells the peer nothing more will be sent; reading goes on.
  virtual asio::awaitable<base::Error> CloseWrite() = 0;
  // Ends the stream both ways at once; pending operations finish with an error.
  virtual void Close() = 0;
  // The TCP socket that carries this stream's bytes as they are, with none held back, so that
  // a relay may move them inside the kernel; null for a stream that frames, encrypts or
  // buffers. Whatever the stream still owes its peer before the bytes (a reply) goes first.
  virtual asio::ip::tcp::socket* RawSocket() { return nullptr; }
};

// Datagrams to and from any destination through an outbound.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  struct Packet {
    std::size_t size = 0;  // payload bytes at the start of the buffer
    Address from;
  };
  // One datagram; a payload larger than `buffer` is truncated.
  virtual asio::awaitable<base::Result<Packet>> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<base::Error> WriteTo(std::span<const std::uint8_t> payload,
                                               const Address& to) = 0;
  virtual void Close() = 0;
};

// The core's log: level is "debug", "info", "warn" or "error". Lines reach the host adapter.
using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

// What a protocol's factory is given besides its own configuration object.
struct Environment {
  asio::any_io_executor executor;
  LogFunc log;
  // The interface that outbound sockets must leave by; empty for no constraint. Copied from the
  // outbound's "bind_interface".
  std::string bind_interface;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual asio::awaitable<base::Result<std::unique_ptr<Stream>>> DialStream(Address to) = 0;
  // A datagram session; `to` is the first destination, later writes may name others.
  virtual asio::awaitable<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Address to) = 0;
  // Releases shared state (a QUIC connection, say); flows already open may end.
  virtual void Close() = 0;
};

// A server-side inbound: accepts clients and sends each flow to `Handler`.
class Inbound {
 public:
  virtual ~Inbound() = default;
  // Binds and starts accepting; a taken port gives an error containing "address already in use".
  virtual base::Error Start() = 0;
  // Stops accepting, ends open flows and releases the port.
  virtual void Close() = 0;
};

// Where an inbound sends what its clients ask for; the core answers with its outbound.
class Handler {
 public:
  virtual ~Handler() = default;
  // Carries `client` to `to` until either side ends.
  virtual asio::awaitable<void> HandleStream(std::unique_ptr<Stream> client, Address to) = 0;
  // Carries the client's datagrams until the session ends.
  virtual asio::awaitable<void> HandlePackets(std::unique_ptr<PacketConn> client) = 0;
};

// A protocol's entry in the registry. `check` names the offending member in its error, e.g.
// "outbounds[0].password: missing" (the caller adds the position prefix; the check gives the
// member path inside the object).
struct OutboundType {
  std::string name;  // the configuration's "type"
  std::function<base::Error(const nlohmann::json& config)> check;
  std::function<base::Result<std::unique_ptr<Outbound>>(const nlohmann::json& config,
                                                        const Environment& env)>
      create;
};

struct InboundType {
  std::string name;
  std::function<base::Error(const nlohmann::json& config)> check;
  std::function<base::Result<std::unique_ptr<Inbound>>(
      const nlohmann::json& config, const Environment& env, std::shared_ptr<Handler> handler)>
      create;
};

}  // namespace brae::core
