#pragma once
// IPv4 packets as the TUN device hands them over: parsing, address and port rewriting with
// incremental checksum updates (RFC 1624), and the few packets the stack builds itself (UDP
// replies and TCP resets). Portable; no device needed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brae::tunfwd {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

// An IPv4 address in host byte order and a port.
struct Endpoint {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

constexpr std::uint32_t Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

struct TcpFlags {
  bool syn = false;
  bool ack = false;
  bool fin = false;
  bool rst = false;
};

// A parsed view of one IPv4 packet; `bytes` is cut to the header's total length.
struct Ipv4Packet {
  std::span<std::uint8_t> bytes;
  std::size_t headerSize = 0;
  std::uint8_t protocol = 0;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint16_t id = 0;
  bool moreFragments = false;
  std::size_t fragmentOffset = 0;  // in bytes
  // Transport fields: only for TCP and UDP packets that are not fragments.
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  TcpFlags tcp;
  std::uint32_t seq = 0;
  std::uint32_t ackNumber = 0;
  std::size_t transportHeaderSize = 0;

  bool IsFragment() const { return moreFragments || fragmentOffset != 0; }
  std::span<std::uint8_t> Payload() const { return bytes.subspan(headerSize); }
  std::span<std::uint8_t> TransportPayload() const { return bytes.subspan(headerSize + transportHeaderSize); }
};

// The IP version nibble of a packet, 0 for an empty one.
int IpVersion(std::span<const std::uint8_t> packet);

// Nothing for packets that are not well-formed IPv4 (a TCP or UDP packet too short for its
// header is malformed too).
std::optional<Ipv4Packet> ParseIpv4(std::span<std::uint8_t> packet);

// One's complement sum of 16-bit big-endian words, not folded.
std::uint32_t SumWords(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
// The Internet checksum of the data: the complement of the folded sum.
std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);
// RFC 1624 eqn. 3: the checksum after a 16-bit field changed from `before` to `after`.
std::uint16_t UpdateChecksum(std::uint16_t checksum, std::uint16_t before, std::uint16_t after);
std::uint16_t UpdateChecksum32(std::uint16_t checksum, std::uint32_t before, std::uint32_t after);

// How the transport checksum field of a packet from the device is to be read: complete, or
// (with the device's checksum offload) holding the uncomplemented pseudo-header sum, which the
// kernel finishes later.
enum class ChecksumState { Complete, Partial };

// Rewrites source and destination of a TCP or UDP packet that is not a fragment, with the
// checksums updated incrementally. A complete UDP checksum of 0 (none) stays 0; an update that
// computes 0 writes 0xFFFF. With a partial checksum only the pseudo-header's addresses change
// the field: the ports are covered when the kernel completes it.
void Rewrite(Ipv4Packet& packet, Endpoint src, Endpoint dst, ChecksumState state);

// A UDP datagram from `src` to `dst` with complete checksums.
Bytes BuildUdp(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload);
// The reset that answers `segment` (a TCP packet that is not itself a reset), as RFC 793 has
// it: with the segment's acknowledgment number as sequence number when it carries one, else
// with sequence 0 and an acknowledgment of everything the segment occupied.
Bytes BuildTcpReset(const Ipv4Packet& segment);

// The reset that refuses an IPv6 TCP segment without extension headers (the lines carry IPv4
// only); nothing for anything else, or for a segment that is a reset itself.
std::optional<Bytes> BuildTcpReset6(std::span<const std::uint8_t> packet);

}  // namespace brae::tunfwd
