#include "core/hysteria2/packet_port.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#else
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace brae::core::hysteria2 {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Packets per batch: the kernel's limit for one segmented send.
constexpr std::size_t kMaxSegments = 64;
// One segmented send is one IP datagram before it is cut: its UDP payload stays under 64 KiB
// with room for the IPv6 and UDP headers.
constexpr std::size_t kMaxSegmentedBytes = 65535 - 40 - 8;
// Socket buffers for bursts at loopback and LAN rates; the kernel caps what it grants.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
#ifdef _WIN32
// UDP_SEND_MSG_SIZE (Windows 10 2004 and later; newer SDK headers name it): a send is cut
// into datagrams of this size.
constexpr int kUdpSendMessageSize = 2;
#endif

std::size_t saltSize(const std::optional<Salamander>& obfs) {
  return obfs ? Salamander::kSaltSize : 0;
}

#ifndef _WIN32
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A full socket buffer empties in microseconds at these rates; wait for it a little rather
// than lose a whole batch, which congestion control would read as heavy loss.
bool waitWritable(int fd) {
  pollfd wanted{fd, POLLOUT, 0};
  return ::poll(&wanted, 1, 100) > 0;
}

// A message of `data` for `to`; none names the peer a socket is connected to.
msghdr messageTo(iovec& data, const udp::endpoint& to, const std::optional<udp::endpoint>& peer) {
  msghdr message{};
  if (to != peer) {
    message.msg_name = const_cast<sockaddr*>(to.data());
    message.msg_namelen = static_cast<socklen_t>(to.size());
  }
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  return message;
}

// sendmsg, retried while the socket buffer is full. Returns errno, or 0 once sent.
int sendWhole(int fd, const msghdr& message) {
  for (;;) {
    if (::sendmsg(fd, &message, 0) >= 0) return 0;
    const int error = errno;
    if (error == EINTR) continue;
    if (!wouldBlock(error) || !waitWritable(fd)) return error;
  }
}
#endif

}  // namespace

PacketPort::PacketPort(Strand strand, std::optional<Salamander> obfs)
    : socket_(strand), obfs_(std::move(obfs)), batch_(kMaxSegments * kMaxPacket) {}

void PacketPort::Open(const udp& protocol, std::error_code& ec) {
  socket_.open(protocol, ec);
  if (ec) return;
  // Everything below is best effort: a socket without it still works, only slower or less
  // robustly.
  std::error_code ignored;
  socket_.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ignored);
  socket_.set_option(udp::socket::send_buffer_size(kSocketBuffer), ignored);
#ifdef _WIN32
  const SOCKET handle = socket_.native_handle();
  // Send segmentation where the system has it; asking for the size tells.
  DWORD segment = 0;
  int length = sizeof segment;
  segmentation_ = getsockopt(handle, IPPROTO_UDP, kUdpSendMessageSize,
                             reinterpret_cast<char*>(&segment), &length) == 0;
  // Windows reports an ICMP "port unreachable" for an earlier datagram as a failure of the
  // next receive, which would end the socket's read loop; QUIC handles loss itself.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(handle, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
  // Linux sets the don't-fragment bit by default, Windows does not: QUIC's path MTU probes
  // must be lost when too large, not split by IP.
  const DWORD dont_fragment = TRUE;
  const auto* value = reinterpret_cast<const char*>(&dont_fragment);
  if (protocol == udp::v6()) {
    setsockopt(handle, IPPROTO_IPV6, IPV6_DONTFRAG, value, sizeof dont_fragment);
  } else {
    setsockopt(handle, IPPROTO_IP, IP_DONTFRAGMENT, value, sizeof dont_fragment);
  }
#else
  // Runs of packets from one sender arrive as one buffer.
  const int on = 1;
  ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
#endif
}

void PacketPort::Connect(const udp::endpoint& peer, std::error_code& ec) {
  socket_.connect(peer, ec);
  if (!ec) peer_ = peer;
}

std::span<std::uint8_t> PacketPort::Space() {
  const std::size_t salt = saltSize(obfs_);
  return std::span(batch_).subspan(used_ + salt, kMaxPacket - salt);
}

void PacketPort::Commit(std::size_t length, const udp::endpoint& to) {
  const std::size_t size = length + saltSize(obfs_);
  const std::span<std::uint8_t> packet = std::span(batch_).subspan(used_, size);
  if (obfs_) obfs_->Hide(packet);
  // A batch holds packets of one size to one address; only its last may be shorter.
  if (count_ > 0 && (to != to_ || size > segment_)) {
    sendBatch(std::span(batch_).first(used_), segment_, count_, to_);
    std::memmove(batch_.data(), packet.data(), size);
    used_ = 0;
    count_ = 0;
  }
  if (count_ == 0) {
    segment_ = size;
    to_ = to;
  }
  used_ += size;
  ++count_;
  if (size < segment_ || count_ >= batchLimit() || used_ + kMaxPacket > batch_.size()) {
    SendBatch();
  }
}

void PacketPort::SendBatch() {
  if (count_ == 0) return;
  sendBatch(std::span(batch_).first(used_), segment_, count_, to_);
  used_ = 0;
  count_ = 0;
}

void PacketPort::Send(std::span<const std::uint8_t> packet, const udp::endpoint& to) {
  const std::span<std::uint8_t> space = Space();
  const std::size_t length = std::min(packet.size(), space.size());
  std::memcpy(space.data(), packet.data(), length);
  Commit(length, to);
  SendBatch();
}

std::size_t PacketPort::batchLimit() const {
  if (!segmentation_) return kMaxSegments;
  return std::clamp<std::size_t>(kMaxSegmentedBytes / segment_, 1, kMaxSegments);
}

#ifdef _WIN32

void PacketPort::sendBatch(std::span<const std::uint8_t> packets, std::size_t segment,
                           std::size_t count, const udp::endpoint& to) {
  // The socket cuts every send at the size set: a run needs its own size, a single packet
  // one no smaller than itself, or none.
  const bool ready = !segmentation_ ? false
                     : count > 1    ? setSegmentSize(segment)
                     : segment_size_set_ == 0 || packets.size() <= segment_size_set_ || setSegmentSize(0);
  if (ready) {
    std::error_code ec;
    socket_.send_to(asio::buffer(packets.data(), packets.size()), to, 0, ec);
    // A lost batch is QUIC's to recover, like a lost packet.
    if (ec != asio::error::message_size && ec != asio::error::invalid_argument) return;
    stopSegmenting();
  }
  sendOneByOne(packets, segment, to);
}

void PacketPort::stopSegmenting() {
  segmentation_ = false;
  // A size left set would cut the single packets that follow.
  const DWORD none = 0;
  if (segment_size_set_ != 0 &&
      setsockopt(socket_.native_handle(), IPPROTO_UDP, kUdpSendMessageSize,
                 reinterpret_cast<const char*>(&none), sizeof none) == 0) {
    segment_size_set_ = 0;
  }
}

bool PacketPort::setSegmentSize(std::size_t size) {
  if (size == segment_size_set_) return true;
  const DWORD value = static_cast<DWORD>(size);
  if (setsockopt(socket_.native_handle(), IPPROTO_UDP, kUdpSendMessageSize,
                 reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    stopSegmenting();
    return false;
  }
  segment_size_set_ = size;
  return true;
}

void PacketPort::sendOneByOne(std::span<const std::uint8_t> packets, std::size_t segment,
                              const udp::endpoint& to) {
  for (std::size_t at = 0; at < packets.size(); at += segment) {
    const auto packet = packets.subspan(at, std::min(segment, packets.size() - at));
    std::error_code ec;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
    // A lost packet is QUIC's to recover; the socket's own failure shows on its next receive.
  }
}

asio::awaitable<std::error_code> PacketPort::Receive(std::span<std::uint8_t> buffer,
                                                     udp::endpoint& from, Received& got) {
  auto [ec, n] =
      co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, kNoThrow);
  got = ec ? Received{} : Received{n, n};
  co_return ec;
}

std::size_t PacketPort::receiveNow(std::span<std::uint8_t> buffer, udp::endpoint& from,
                                   std::size_t& segment, std::error_code& ec) {
  if (socket_.available(ec) == 0 || ec) return 0;
  const std::size_t n = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  segment = n;
  return ec ? 0 : n;
}

#else

void PacketPort::sendBatch(std::span<const std::uint8_t> packets, std::size_t segment,
                           std::size_t count, const udp::endpoint& to) {
  if (count > 1 && segmentation_) {
    iovec data{const_cast<std::uint8_t*>(packets.data()), packets.size()};
    msghdr message = messageTo(data, to, peer_);
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
    const int error = sendWhole(socket_.native_handle(), message);
    // Kernels and devices without segmentation refuse it; anything else is a lost batch,
    // which QUIC recovers, with the socket's own failure showing on its next receive.
    if (error != EIO && error != EINVAL && error != EOPNOTSUPP && error != ENOPROTOOPT) return;
    segmentation_ = false;
  }
  sendOneByOne(packets, segment, to);
}

void PacketPort::sendOneByOne(std::span<const std::uint8_t> packets, std::size_t segment,
                              const udp::endpoint& to) {
  for (std::size_t at = 0; at < packets.size(); at += segment) {
    iovec data{const_cast<std::uint8_t*>(packets.data()) + at,
               std::min(segment, packets.size() - at)};
    sendWhole(socket_.native_handle(), messageTo(data, to, peer_));
  }
}

asio::awaitable<std::error_code> PacketPort::Receive(std::span<std::uint8_t> buffer,
                                                     udp::endpoint& from, Received& got) {
  for (;;) {
    std::error_code ec;
    got.bytes = receiveNow(buffer, from, got.segment, ec);
    if (ec || got.bytes > 0) co_return ec;
    auto [waited] = co_await socket_.async_wait(udp::socket::wait_read, kNoThrow);
    if (waited) co_return waited;
  }
}

std::size_t PacketPort::receiveNow(std::span<std::uint8_t> buffer, udp::endpoint& from,
                                   std::size_t& segment, std::error_code& ec) {
  iovec data{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = from.data();
  message.msg_namelen = static_cast<socklen_t>(from.capacity());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  if (n < 0) {
    // In asio's own category, so that callers can compare with asio's error values.
    if (!wouldBlock(errno) && errno != EINTR) ec = std::error_code(errno, asio::system_category());
    return 0;
  }
  from.resize(message.msg_namelen);
  segment = static_cast<std::size_t>(n);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(header), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return static_cast<std::size_t>(n);
}

#endif

Received PacketPort::TryReceive(std::span<std::uint8_t> buffer, udp::endpoint& from) {
  Received got;
  std::error_code ignored;  // shows again on the next wait
  got.bytes = receiveNow(buffer, from, got.segment, ignored);
  return got;
}

}  // namespace brae::core::hysteria2
