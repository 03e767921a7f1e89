#pragma once
// Test peers on 127.0.0.1: a SOCKS5 server that the test controls (the upstream the listener
// forwards to), and TCP and UDP clients whose every wait is bounded.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brae::entry::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr auto kWait = 10s;  // generous: the tests also run under wine and sanitizers

// Polls `done` until it holds or `within` passes; returns whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = kWait);

struct UpstreamOptions {
  std::uint8_t method = 0x00;        // the method chosen in the greeting (0xFF: none acceptable)
  std::uint8_t reply = 0x00;         // the reply code to every request
  std::uint8_t bindType = 0x01;      // ATYP of the reply's bound address
  bool announceUnspecified = false;  // a UDP relay announced as 0.0.0.0
  bool silent = false;               // read the greeting, then never answer
};

// A SOCKS5 server: CONNECT echoes the stream back (and closes after the client's end);
// UDP ASSOCIATE opens a relay that echoes each datagram, header and all, to its sender.
class FakeUpstream {
 public:
  explicit FakeUpstream(UpstreamOptions options = {});
  ~FakeUpstream();

  int Port() const { return port_; }
  // The requests seen so far, from VER to DST.PORT.
  std::vector<Bytes> Requests() const;
  std::size_t Accepted() const;
  // Control connections of associations that have ended.
  std::size_t ControlsEnded() const;
  // Datagrams the relay received, and where from.
  std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> Datagrams() const;
  // Sends `datagram` from the relay socket.
  void SendFromRelay(const Bytes& datagram, const asio::ip::udp::endpoint& to);
  // Closes every connection the server holds.
  void CutAll();

  struct Shared;  // the server's state, shared with its coroutines

 private:
  std::shared_ptr<Shared> shared_;
  int port_ = 0;
};

// A TCP client driven on the test's own thread.
class TestConn {
 public:
  explicit TestConn(int port);
  bool connected() const { return connected_; }
  void Write(const Bytes& data);
  // Up to `n` bytes: fewer only when the stream ended or the wait ran out.
  Bytes Read(std::size_t n, std::chrono::milliseconds within = kWait);
  // Reads until the peer ends the stream; false when it is still open after `within`.
  bool WaitEnd(std::chrono::milliseconds within = kWait, Bytes* rest = nullptr);
  void CloseWrite();
  void Close();
  // Greeting with the given methods; returns the two-byte answer.
  Bytes Greet(const Bytes& methods = {0x00});
  // Greeting and a request; returns the reply's first 10 bytes (an IPv4 bound address).
  Bytes Request(std::uint8_t command, const Bytes& address_and_port);

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
};

// A UDP socket on 127.0.0.1 driven on the test's own thread.
class TestUdp {
 public:
  TestUdp();
  void SendTo(const Bytes& datagram, const asio::ip::udp::endpoint& to);
  std::optional<Bytes> Receive(std::chrono::milliseconds within = kWait);
  asio::ip::udp::endpoint Local() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// ATYP 0x01 address and port.
Bytes v4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                std::uint16_t port);
// ATYP 0x03 name and port.
Bytes nameAddress(const std::string& name, std::uint16_t port);
Bytes join(std::initializer_list<Bytes> parts);

}  // namespace brae::entry::testing
