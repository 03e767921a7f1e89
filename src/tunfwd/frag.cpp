#include "tunfwd/frag.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace brae::tunfwd {
namespace {

constexpr std::size_t kMaxPacket = 65535;

}  // namespace

Reassembler::Reassembler(ReassemblySettings settings, NowFunc now) : settings_(settings), now_(std::move(now)) {}

void Reassembler::expire() {
  const auto now = now_();
  std::erase_if(pending_, [&](const auto& item) { return now - item.second.started >= settings_.timeout; });
}

bool Reassembler::complete(const Datagram& datagram) {
  if (!datagram.total || datagram.header.empty()) return false;
  std::size_t covered = 0;
  for (const auto& [offset, piece] : datagram.pieces) {
    if (offset != covered) return false;
    covered += piece.size();
  }
  return covered == *datagram.total;
}

Bytes Reassembler::assemble(const Datagram& datagram) {
  Bytes packet = datagram.header;
  for (const auto& [offset, piece] : datagram.pieces) packet.insert(packet.end(), piece.begin(), piece.end());
  const auto total = packet.size();
  packet[2] = static_cast<std::uint8_t>(total >> 8);
  packet[3] = static_cast<std::uint8_t>(total);
  packet[6] = 0;
  packet[7] = 0;
  packet[10] = 0;
  packet[11] = 0;
  const auto checksum = Checksum(std::span<const std::uint8_t>(packet).first(datagram.header.size()));
  packet[10] = static_cast<std::uint8_t>(checksum >> 8);
  packet[11] = static_cast<std::uint8_t>(checksum);
  return packet;
}

std::optional<Bytes> Reassembler::Add(const Ipv4Packet& fragment) {
  expire();
  const Key key{fragment.src, fragment.dst, fragment.protocol, fragment.id};
  auto found = pending_.find(key);
  if (found == pending_.end()) {
    if (pending_.size() >= settings_.maxDatagrams) return std::nullopt;
    found = pending_.emplace(key, Datagram{.started = now_()}).first;
  }
  auto& datagram = found->second;
  const auto payload = fragment.Payload();
  const std::size_t begin = fragment.fragmentOffset;
  const std::size_t end = begin + payload.size();
  const bool last = !fragment.moreFragments;
  // Every piece but the last carries a multiple of 8 bytes; nothing may pass the end.
  bool bad = end + fragment.headerSize > kMaxPacket || (!last && payload.size() % 8 != 0) ||
             (last && datagram.total && *datagram.total != end) || (datagram.total && end > *datagram.total);
  const auto next = datagram.pieces.lower_bound(begin);
  if (next != datagram.pieces.end() && next->first < end) bad = true;
  if (next != datagram.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > begin) bad = true;
  if (last && !datagram.pieces.empty() && std::prev(datagram.pieces.end())->first + std::prev(datagram.pieces.end())->second.size() > end) bad = true;
  if (bad) {
    pending_.erase(found);
    return std::nullopt;
  }
  datagram.pieces.emplace(begin, Bytes(payload.begin(), payload.end()));
  if (last) datagram.total = end;
  if (begin == 0) datagram.header.assign(fragment.bytes.begin(), fragment.bytes.begin() + static_cast<std::ptrdiff_t>(fragment.headerSize));
  if (!complete(datagram)) return std::nullopt;
  auto packet = assemble(datagram);
  pending_.erase(found);
  return packet;
}

}  // namespace brae::tunfwd
