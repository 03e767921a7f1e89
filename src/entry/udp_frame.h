#pragma once
// The SOCKS5 UDP request header in front of every datagram of an association:
// RSV(2) FRAG(1) ATYP(1) DST.ADDR DST.PORT(2) DATA, in network byte order. Fragments are not
// supported: FRAG is written as 0 and not looked at on input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace brae::entry {

// A datagram's address. A destination given by name has no IP, only the port.
struct UdpAddr {
  std::optional<base::IP> ip;
  std::uint16_t port = 0;

  // "1.2.3.4:53", "[::1]:53"; ":53" without an IP.
  std::string String() const;
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

// The header for `to` followed by `payload`, in one buffer sized for both. IPv4 and
// IPv4-mapped addresses go out as ATYP 0x01, other IPv6 addresses as 0x04.
base::Result<std::vector<std::uint8_t>> Frame(const UdpAddr& to,
                                              std::span<const std::uint8_t> payload);

struct ParsedFrame {
  std::span<const std::uint8_t> payload;  // a view into the parsed datagram
  UdpAddr from;
};

// Takes a datagram apart; ATYP 0x03 parses but yields an address without IP.
base::Result<ParsedFrame> ParseFrame(std::span<const std::uint8_t> datagram);

}  // namespace brae::entry
