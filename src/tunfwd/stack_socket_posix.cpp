/*
 * Implements the stack's socket calls with POSIX sockets. Descriptors are created close-on-exec,
 * calls interrupted by signals are retried, and failures are reported with the text for errno.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tunfwd/stack_socket.h"

namespace brae::tunfwd::sock {
namespace {

// This must run right after the failing call, since any later call may change errno.
base::Error sysError(std::string_view what) { return base::Errorf("tunfwd: %s: %s", what, std::strerror(errno)); }

}  // namespace

base::Result<Listener> Listen(std::uint32_t address, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  // SO_REUSEADDR lets the bind succeed while earlier connections on this address linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at zero, so the system picks a free one, and getsockname below reads it back.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0 || ::listen(fd, backlog) < 0) {
    // The error is built before close so that it reports errno from bind or listen, not from
    // close.
    auto err = sysError("listen on the adapter");
    ::close(fd);
    return err;
  }
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return Listener{fd, ntohs(local.sin_port)};
}

base::Result<Accepted> Accept(Handle listener) {
  while (true) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    // A connection aborted before it was accepted is skipped, and the loop goes on waiting.
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) return sysError("accept");
    // A non-IPv4 peer gets a zero endpoint, which cannot match the stack's fake source.
    if (peer.sin_family != AF_INET) return Accepted{fd, {}};
    return Accepted{fd, {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)}};
  }
}

base::Result<std::size_t> Receive(Handle socket, std::span<std::uint8_t> buffer) {
  while (true) {
    // A result of 0 is the end of the stream and is passed up as is.
    const auto n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read");
    return static_cast<std::size_t>(n);
  }
}

base::Error SendAll(Handle socket, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Partial sends
    // loop until every byte is out.
    const auto n = ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Error ShutdownWrite(Handle socket) {
  // ENOTCONN means the peer is already gone, which is not treated as an error.
  if (::shutdown(socket, SHUT_WR) < 0 && errno != ENOTCONN) return sysError("shutdown");
  return {};
}

void ShutdownBoth(Handle socket) { ::shutdown(socket, SHUT_RDWR); }

void ResetOnClose(Handle socket) {
  // Lingering with a zero timeout makes close send a reset and discard unsent data.
  const linger reset{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void NoDelay(Handle socket) {
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Close(Handle socket) { ::close(socket); }

// Linux filters nothing on the adapter by default; a firewall set up by the user is theirs.
InboundPermit::InboundPermit(std::uint32_t /*address*/, std::uint16_t /*port*/) {}
// The permit holds nothing, so there is nothing to undo.
InboundPermit::~InboundPermit() = default;

}  // namespace brae::tunfwd::sock
