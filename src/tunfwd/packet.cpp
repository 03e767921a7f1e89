#include "tunfwd/packet.h"

#include <algorithm>

namespace brae::tunfwd {
namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::uint8_t kDefaultTtl = 64;

std::uint16_t load16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
std::uint32_t load32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}
void store16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
void store32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  store16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  store16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t fold(std::uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The uncomplemented sum after a 16-bit word changed: S' = S + ~m + m'.
std::uint16_t updateSum(std::uint16_t sum, std::uint16_t before, std::uint16_t after) {
  return fold(std::uint32_t{sum} + static_cast<std::uint16_t>(~before) + after);
}
std::uint16_t updateSum32(std::uint16_t sum, std::uint32_t before, std::uint32_t after) {
  sum = updateSum(sum, static_cast<std::uint16_t>(before >> 16), static_cast<std::uint16_t>(after >> 16));
  return updateSum(sum, static_cast<std::uint16_t>(before), static_cast<std::uint16_t>(after));
}

std::uint32_t pseudoHeaderSum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF);
  return sum + protocol + static_cast<std::uint32_t>(length);
}

void writeIpv4Header(std::span<std::uint8_t> packet, std::uint8_t protocol, std::uint32_t src, std::uint32_t dst) {
  packet[0] = 0x45;
  store16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  packet[8] = kDefaultTtl;
  packet[9] = protocol;
  store32(packet, 12, src);
  store32(packet, 16, dst);
  store16(packet, 10, Checksum(packet.first(kIpv4HeaderSize)));
}

bool parseTransport(Ipv4Packet& packet) {
  const auto transport = packet.Payload();
  if (packet.protocol == kProtoUDP) {
    if (transport.size() < kUdpHeaderSize) return false;
    const std::size_t length = load16(transport, 4);
    if (length < kUdpHeaderSize || length > transport.size()) return false;
    packet.transportHeaderSize = kUdpHeaderSize;
    packet.bytes = packet.bytes.first(packet.headerSize + length);
  } else {
    if (transport.size() < kTcpHeaderSize) return false;
    const std::size_t offset = static_cast<std::size_t>(transport[12] >> 4) * 4;
    if (offset < kTcpHeaderSize || offset > transport.size()) return false;
    packet.transportHeaderSize = offset;
    packet.seq = load32(transport, 4);
    packet.ackNumber = load32(transport, 8);
    const std::uint8_t flags = transport[13];
    packet.tcp = {.syn = (flags & 0x02) != 0, .ack = (flags & 0x10) != 0, .fin = (flags & 0x01) != 0,
                  .rst = (flags & 0x04) != 0};
  }
  packet.srcPort = load16(transport, 0);
  packet.dstPort = load16(transport, 2);
  return true;
}

}  // namespace

int IpVersion(std::span<const std::uint8_t> packet) { return packet.empty() ? 0 : packet[0] >> 4; }

std::optional<Ipv4Packet> ParseIpv4(std::span<std::uint8_t> bytes) {
  if (bytes.size() < kIpv4HeaderSize || IpVersion(bytes) != 4) return std::nullopt;
  Ipv4Packet packet;
  packet.headerSize = std::size_t{bytes[0] & 0x0Fu} * 4;
  const std::size_t total = load16(bytes, 2);
  if (packet.headerSize < kIpv4HeaderSize || total < packet.headerSize || total > bytes.size()) return std::nullopt;
  packet.bytes = bytes.first(total);
  packet.protocol = bytes[9];
  packet.src = load32(bytes, 12);
  packet.dst = load32(bytes, 16);
  packet.id = load16(bytes, 4);
  const std::uint16_t fragment = load16(bytes, 6);
  packet.moreFragments = (fragment & 0x2000) != 0;
  packet.fragmentOffset = std::size_t{fragment & 0x1FFFu} * 8;
  const bool transport = packet.protocol == kProtoTCP || packet.protocol == kProtoUDP;
  if (transport && !packet.IsFragment() && !parseTransport(packet)) return std::nullopt;
  return packet;
}

std::uint32_t SumWords(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += load16(data, i);
    if ((sum & 0x80000000u) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  return sum;
}

std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  return static_cast<std::uint16_t>(~fold(SumWords(data, initial)));
}

std::uint16_t UpdateChecksum(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) {
  return static_cast<std::uint16_t>(~updateSum(static_cast<std::uint16_t>(~checksum), before, after));
}

std::uint16_t UpdateChecksum32(std::uint16_t checksum, std::uint32_t before, std::uint32_t after) {
  return static_cast<std::uint16_t>(~updateSum32(static_cast<std::uint16_t>(~checksum), before, after));
}

void Rewrite(Ipv4Packet& packet, Endpoint src, Endpoint dst, ChecksumState state) {
  auto ip = packet.bytes;
  auto transport = packet.Payload();
  std::uint16_t ip_checksum = load16(ip, 10);
  ip_checksum = UpdateChecksum32(ip_checksum, packet.src, src.ip);
  ip_checksum = UpdateChecksum32(ip_checksum, packet.dst, dst.ip);
  store16(ip, 10, ip_checksum);

  const std::size_t field = packet.protocol == kProtoTCP ? 16 : 6;
  std::uint16_t checksum = load16(transport, field);
  if (state == ChecksumState::Partial) {
    checksum = updateSum32(checksum, packet.src, src.ip);
    checksum = updateSum32(checksum, packet.dst, dst.ip);
  } else if (packet.protocol == kProtoTCP || checksum != 0) {
    checksum = UpdateChecksum32(checksum, packet.src, src.ip);
    checksum = UpdateChecksum32(checksum, packet.dst, dst.ip);
    checksum = UpdateChecksum(checksum, packet.srcPort, src.port);
    checksum = UpdateChecksum(checksum, packet.dstPort, dst.port);
    if (packet.protocol == kProtoUDP && checksum == 0) checksum = 0xFFFF;
  }
  store16(transport, field, checksum);
  store32(ip, 12, src.ip);
  store32(ip, 16, dst.ip);
  store16(transport, 0, src.port);
  store16(transport, 2, dst.port);
  packet.src = src.ip;
  packet.dst = dst.ip;
  packet.srcPort = src.port;
  packet.dstPort = dst.port;
}

Bytes BuildUdp(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload) {
  Bytes packet(kIpv4HeaderSize + kUdpHeaderSize + payload.size());
  const std::span<std::uint8_t> view(packet);
  auto udp = view.subspan(kIpv4HeaderSize);
  store16(udp, 0, src.port);
  store16(udp, 2, dst.port);
  store16(udp, 4, static_cast<std::uint16_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + kUdpHeaderSize);
  std::uint16_t checksum = Checksum(udp, pseudoHeaderSum(src.ip, dst.ip, kProtoUDP, udp.size()));
  store16(udp, 6, checksum == 0 ? 0xFFFF : checksum);
  writeIpv4Header(view, kProtoUDP, src.ip, dst.ip);
  return packet;
}

Bytes BuildTcpReset(const Ipv4Packet& segment) {
  Bytes packet(kIpv4HeaderSize + kTcpHeaderSize);
  const std::span<std::uint8_t> view(packet);
  auto tcp = view.subspan(kIpv4HeaderSize);
  store16(tcp, 0, segment.dstPort);
  store16(tcp, 2, segment.srcPort);
  if (segment.tcp.ack) {
    store32(tcp, 4, segment.ackNumber);
    tcp[13] = 0x04;
  } else {
    const auto occupied = segment.TransportPayload().size() + (segment.tcp.syn ? 1 : 0) + (segment.tcp.fin ? 1 : 0);
    store32(tcp, 8, segment.seq + static_cast<std::uint32_t>(occupied));
    tcp[13] = 0x14;
  }
  tcp[12] = static_cast<std::uint8_t>((kTcpHeaderSize / 4) << 4);
  store16(tcp, 16, Checksum(tcp, pseudoHeaderSum(segment.dst, segment.src, kProtoTCP, tcp.size())));
  writeIpv4Header(view, kProtoTCP, segment.dst, segment.src);
  return packet;
}

std::optional<Bytes> BuildTcpReset6(std::span<const std::uint8_t> packet) {
  constexpr std::size_t kIpv6HeaderSize = 40;
  if (packet.size() < kIpv6HeaderSize + kTcpHeaderSize || IpVersion(packet) != 6 || packet[6] != kProtoTCP) {
    return std::nullopt;
  }
  const std::size_t length = load16(packet, 4);
  if (length < kTcpHeaderSize || kIpv6HeaderSize + length > packet.size()) return std::nullopt;
  const auto tcp_in = packet.subspan(kIpv6HeaderSize, length);
  const std::size_t offset = static_cast<std::size_t>(tcp_in[12] >> 4) * 4;
  const std::uint8_t flags = tcp_in[13];
  if ((flags & 0x04) != 0 || offset < kTcpHeaderSize || offset > length) return std::nullopt;

  Bytes reset(kIpv6HeaderSize + kTcpHeaderSize);
  const std::span<std::uint8_t> view(reset);
  view[0] = 0x60;
  store16(view, 4, kTcpHeaderSize);
  view[6] = kProtoTCP;
  view[7] = kDefaultTtl;
  std::copy_n(packet.begin() + 24, 16, view.begin() + 8);   // source: the segment's destination
  std::copy_n(packet.begin() + 8, 16, view.begin() + 24);   // destination: its source
  auto tcp = view.subspan(kIpv6HeaderSize);
  store16(tcp, 0, load16(tcp_in, 2));
  store16(tcp, 2, load16(tcp_in, 0));
  if ((flags & 0x10) != 0) {
    store32(tcp, 4, load32(tcp_in, 8));
    tcp[13] = 0x04;
  } else {
    const auto occupied = (length - offset) + ((flags & 0x02) != 0 ? 1 : 0) + ((flags & 0x01) != 0 ? 1 : 0);
    store32(tcp, 8, load32(tcp_in, 4) + static_cast<std::uint32_t>(occupied));
    tcp[13] = 0x14;
  }
  tcp[12] = static_cast<std::uint8_t>((kTcpHeaderSize / 4) << 4);
  std::uint32_t pseudo = SumWords(view.subspan(8, 32));
  pseudo += static_cast<std::uint32_t>(kTcpHeaderSize) + kProtoTCP;
  store16(tcp, 16, Checksum(tcp, pseudo));
  return reset;
}

}  // namespace brae::tunfwd
