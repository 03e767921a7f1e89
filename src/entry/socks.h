#pragma once
// SOCKS5 (RFC 1928, no authentication) on asio: the request and reply encodings, the client
// side towards a server on 127.0.0.1 (CONNECT and UDP ASSOCIATE) and the association that
// carries datagrams. Pulls in asio: for the package's sources and data-path code on asio.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "entry/io.h"
#include "entry/udp_frame.h"

namespace brae::entry {

inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandBind = 0x02;
inline constexpr std::uint8_t kCommandAssociate = 0x03;

inline constexpr std::uint8_t kReplySucceeded = 0x00;
inline constexpr std::uint8_t kReplyGeneralFailure = 0x01;
inline constexpr std::uint8_t kReplyCommandNotSupported = 0x07;

// A client's request as the server side reads it.
struct Request {
  std::uint8_t command = 0;
  std::string host;  // an IP literal or a name
  std::uint16_t port = 0;
};

// The server side of the negotiation: greeting, the method choice (always "no authentication":
// the servers listen on this machine only) and the request. No reply is written.
asio::awaitable<base::Result<Request>> readRequest(tcp::socket& client);

// A request: VER CMD RSV, then the address (an IP literal goes as ATYP 0x01 or 0x04, anything
// else as a name) and the port. Fails with "entry: host too long" for names of 256 bytes or more.
base::Result<std::vector<std::uint8_t>> encodeRequest(std::uint8_t command, std::string_view host,
                                                      std::uint16_t port);

// A reply: VER REP RSV and the bound address; without an IP it is 0.0.0.0:0.
std::vector<std::uint8_t> encodeReply(std::uint8_t code, const std::optional<UdpAddr>& bound);
asio::awaitable<base::Error> writeReply(tcp::socket& socket, std::uint8_t code,
                                        const std::optional<UdpAddr>& bound = std::nullopt);

// A server's reply; a non-zero code is left to the caller to judge.
struct Bind {
  UdpAddr address;
  std::uint8_t reply = 0;
};
asio::awaitable<base::Result<Bind>> readBind(tcp::socket& socket);

// One CONNECT (or another command) through the server at 127.0.0.1:`upstream`, for the
// listener: a 10 s connect timeout and no deadline for the exchange that follows.
asio::awaitable<base::Result<tcp::socket>> dialUpstream(int upstream, std::uint8_t command,
                                                        std::string host, std::uint16_t port);

// One CONNECT through the server at 127.0.0.1:`server` to host:port; `deadline` covers the
// connect and the exchange.
asio::awaitable<base::Result<tcp::socket>> dialStream(int server, std::string host,
                                                      std::uint16_t port,
                                                      std::optional<Clock::time_point> deadline);

// A UDP association: a UDP socket connected to the server's relay, and the control connection
// on which the association was granted, kept open (never read) while it lives. Use it on the
// executor it was made on.
class Association {
 public:
  Association(tcp::socket control, udp::socket relay);

  struct Datagram {
    std::size_t size = 0;  // the payload, moved to the start of the buffer
    UdpAddr from;
  };
  // One datagram from the relay; a malformed one is an error.
  asio::awaitable<base::Result<Datagram>> ReadFrom(std::span<std::uint8_t> buffer);
  // Frames `payload` for `to` and sends it; the payload size on success.
  asio::awaitable<base::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                     const UdpAddr& to);
  // Closes the UDP socket, then the control connection; the latter's error is the result.
  base::Error Close();
  UdpAddr LocalAddr() const;

 private:
  tcp::socket control_;
  udp::socket relay_;
};

// Opens an association through the server at 127.0.0.1:`port` (1..65535, else
// "entry: bad upstream port %d"); `deadline` covers the exchange on the control connection.
asio::awaitable<base::Result<Association>> associateFor(int port,
                                                        std::optional<Clock::time_point> deadline);

}  // namespace brae::entry
