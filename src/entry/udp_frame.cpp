#include "entry/udp_frame.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace brae::entry {

namespace {

constexpr std::uint8_t kAtypV4 = 0x01;
constexpr std::uint8_t kAtypName = 0x03;
constexpr std::uint8_t kAtypV6 = 0x04;

std::uint16_t ReadPort(std::span<const std::uint8_t> two) {
  return static_cast<std::uint16_t>((two[0] << 8) | two[1]);
}

}  // namespace

std::string UdpAddr::String() const {
  return base::JoinHostPort(ip ? ip->String() : std::string(), std::to_string(port));
}

base::Result<std::vector<std::uint8_t>> Frame(const UdpAddr& to,
                                              std::span<const std::uint8_t> payload) {
  if (!to.ip) return base::Error("entry: udp destination is not an ip");
  const auto& bytes = to.ip->Bytes();
  const bool v4 = to.ip->IsV4();
  const std::size_t address_size = v4 ? 4 : 16;
  std::vector<std::uint8_t> out;
  out.reserve(4 + address_size + 2 + payload.size());
  out.insert(out.end(), {0x00, 0x00, 0x00, v4 ? kAtypV4 : kAtypV6});
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(address_size), bytes.end());
  out.push_back(static_cast<std::uint8_t>(to.port >> 8));
  out.push_back(static_cast<std::uint8_t>(to.port & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Result<ParsedFrame> ParseFrame(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return base::Error("entry: short udp header");
  const std::uint8_t atyp = datagram[3];
  std::size_t address_size = 0;
  switch (atyp) {
    case kAtypV4:
      address_size = 4;
      break;
    case kAtypV6:
      address_size = 16;
      break;
    case kAtypName:
      if (datagram.size() < 5) return base::Error("entry: short udp domain");
      address_size = 1 + std::size_t{datagram[4]};
      break;
    default:
      return base::Errorf("entry: bad udp address type %d", atyp);
  }
  const std::size_t header_size = 4 + address_size + 2;
  if (datagram.size() < header_size) return base::Error("entry: truncated udp packet");

  ParsedFrame parsed;
  const auto address = datagram.subspan(4, address_size);
  if (atyp == kAtypV4) {
    parsed.from.ip = base::IP::V4(address[0], address[1], address[2], address[3]);
  } else if (atyp == kAtypV6) {
    std::array<std::uint8_t, 16> bytes{};
    std::ranges::copy(address, bytes.begin());
    parsed.from.ip = base::IP::V6(bytes);
  }
  parsed.from.port = ReadPort(datagram.subspan(4 + address_size, 2));
  parsed.payload = datagram.subspan(header_size);
  return parsed;
}

}  // namespace brae::entry
