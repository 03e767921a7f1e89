#pragma once
// Host/port splitting and IP addresses, written the usual way: "host:port", "[v6]:port".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brae::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Fails with "missing port in address", "too many colons in address" or the bracket errors,
// each as "address <input>: <reason>".
Result<HostPort> SplitHostPort(std::string_view address);
// Puts an IPv6 host (anything containing ':') in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A decimal port 0..65535 or a well-known service name ("http" -> 80).
std::optional<std::uint16_t> ParsePort(std::string_view text);

class IP {
 public:
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V6(const std::array<std::uint8_t, 16>& bytes);

  // IPv4 (dotted decimal, no leading zeros) or IPv6 (no zone).
  static std::optional<IP> Parse(std::string_view text);

  // True for IPv4 and for IPv4-mapped IPv6 addresses.
  bool IsV4() const;
  bool IsLoopback() const;
  // IPv4 dotted, IPv6 canonical compressed lower case; IPv4-mapped as dotted IPv4.
  std::string String() const;
  // The 16-byte form (IPv4 as IPv4-mapped).
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace brae::base
