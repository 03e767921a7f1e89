#include "nodedial/socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace brae::nodedial {
namespace {

using namespace std::chrono_literals;

// Blocking waits wake this often to notice a cancelled context.
constexpr auto kSlice = 50ms;

#ifdef _WIN32
void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
int lastError() { return WSAGetLastError(); }
void closeHandle(std::uintptr_t fd) { closesocket(static_cast<SOCKET>(fd)); }
bool wouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
std::string errorText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAEADDRINUSE: return "address already in use";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "connection aborted";
    case WSAETIMEDOUT: return "i/o timeout";
    default: return base::Sprintf("winsock error %d", code);
  }
}
#else
void ensureInit() {}
int lastError() { return errno; }
void closeHandle(int fd) { ::close(fd); }
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }
std::string errorText(int code) {
  switch (code) {
    case ECONNREFUSED: return "connection refused";
    case EADDRINUSE: return "address already in use";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "i/o timeout";
    default: return std::strerror(code);
  }
}
#endif

// Waits up to `wait` for `fd` to become readable or writable; returns >0 when ready, 0 on
// timeout, <0 on error.
template <typename Handle>
int waitFd(Handle fd, bool forWrite, std::chrono::milliseconds wait) {
#ifdef _WIN32
  // select reports a failed non-blocking connect through the exception set.
  fd_set ready;
  fd_set except;
  FD_ZERO(&ready);
  FD_ZERO(&except);
  FD_SET(static_cast<SOCKET>(fd), &ready);
  FD_SET(static_cast<SOCKET>(fd), &except);
  timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
  return select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &except, &tv);
#else
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, static_cast<int>(wait.count()));
#endif
}

template <typename Handle>
void setNonBlocking(Handle fd) {
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
#else
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
#endif
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string address(int port) { return base::Sprintf("127.0.0.1:%d", port); }

}  // namespace

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, kInvalid)), deadline_(other.deadline_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ != kInvalid) closeHandle(fd_);
    fd_ = std::exchange(other.fd_, kInvalid);
    deadline_ = other.deadline_;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ != kInvalid) closeHandle(fd_);
}

base::Result<Socket> Socket::Connect(const base::Context& ctx, int port, base::Duration timeout) {
  ensureInit();
  const std::string addr = address(port);
  Socket sock(static_cast<Handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!sock.valid()) return base::Errorf("dial tcp %s: socket: %s", addr, errorText(lastError()));
  setNonBlocking(sock.fd_);
  const sockaddr_in sa = loopback(port);
  if (::connect(sock.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int code = lastError();
    if (!wouldBlock(code)) return base::Errorf("dial tcp %s: connect: %s", addr, errorText(code));
    const auto connectDeadline = Clock::now() + timeout;
    sock.deadline_ = ctx.Deadline() ? std::min(*ctx.Deadline(), connectDeadline) : connectDeadline;
    if (auto err = sock.waitReady(ctx, true, "dial")) return err;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(sock.fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (soErr != 0) return base::Errorf("dial tcp %s: connect: %s", addr, errorText(soErr));
    sock.deadline_.reset();
  }
  return sock;
}

base::Error Socket::waitReady(const base::Context& ctx, bool forWrite, std::string_view op) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Errorf("%s tcp: %w", op, err);
    const auto now = Clock::now();
    // The context's deadline ends the wait even while the timer that cancels it is late.
    if (const auto ctxDeadline = ctx.Deadline(); ctxDeadline && now >= *ctxDeadline) {
      return base::Errorf("%s tcp: %w", op, base::ErrDeadlineExceeded);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    if (deadline_) {
      const auto left = *deadline_ - now;
      if (left <= Clock::duration::zero()) return base::Errorf("%s tcp: i/o timeout", op);
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    const int ready = waitFd(fd_, forWrite, wait);
    if (ready > 0) return {};
    if (ready < 0) {
      const int code = lastError();
#ifndef _WIN32
      if (code == EINTR) continue;
#endif
      return base::Errorf("%s tcp: %s", op, errorText(code));
    }
  }
}

base::Error Socket::WriteAll(const base::Context& ctx, std::string_view bytes) {
  while (!bytes.empty()) {
    if (auto err = waitReady(ctx, true, "write")) return err;
#ifdef _WIN32
    const int n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), 0);
#elif defined(MSG_NOSIGNAL)
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    const auto n = ::send(fd_, bytes.data(), bytes.size(), 0);
#endif
    if (n < 0) {
      const int code = lastError();
      if (wouldBlock(code)) continue;
      return base::Errorf("write tcp: %s", errorText(code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> Socket::ReadSome(const base::Context& ctx, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    if (auto err = waitReady(ctx, false, "read")) return err;
#ifdef _WIN32
    const int n = ::recv(fd_, buf.data(), static_cast<int>(max), 0);
#else
    const auto n = ::recv(fd_, buf.data(), max, 0);
#endif
    if (n < 0) {
      const int code = lastError();
      if (wouldBlock(code)) continue;
      return base::Errorf("read tcp: %s", errorText(code));
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

base::Error Socket::ReadFull(const base::Context& ctx, std::byte* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto chunk = ReadSome(ctx, n - got);
    if (!chunk) return chunk.error();
    if (chunk->empty()) return base::Error(got == 0 ? "EOF" : "unexpected EOF");
    std::memcpy(out + got, chunk->data(), chunk->size());
    got += chunk->size();
  }
  return {};
}

base::Result<Listener> Listener::Listen(int port) {
  ensureInit();
  const std::string addr = address(port);
  Socket sock(static_cast<Socket::Handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!sock.valid()) return base::Errorf("listen tcp %s: socket: %s", addr, errorText(lastError()));
#ifndef _WIN32
  // As usual on POSIX: a port in TIME_WAIT may be bound again; a listening one may not.
  const int on = 1;
  ::setsockopt(sock.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#else
  const BOOL on = TRUE;
  ::setsockopt(sock.fd_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#endif
  sockaddr_in sa = loopback(port);
  if (::bind(sock.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Errorf("listen tcp %s: bind: %s", addr, errorText(lastError()));
  }
  if (::listen(sock.fd_, 64) != 0) {
    return base::Errorf("listen tcp %s: listen: %s", addr, errorText(lastError()));
  }
  socklen_t len = sizeof sa;
  ::getsockname(sock.fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  setNonBlocking(sock.fd_);
  Listener listener;
  listener.port_ = ntohs(sa.sin_port);
  listener.sock_ = std::move(sock);
  return listener;
}

base::Result<Socket> Listener::Accept(const base::Context& ctx) {
  for (;;) {
    if (auto err = sock_.waitReady(ctx, false, "accept")) return err;
    const auto fd = ::accept(sock_.fd_, nullptr, nullptr);
    if (static_cast<Socket::Handle>(fd) == Socket::kInvalid) {
      const int code = lastError();
      if (wouldBlock(code)) continue;
      return base::Errorf("accept tcp: %s", errorText(code));
    }
    Socket conn(static_cast<Socket::Handle>(fd));
    setNonBlocking(conn.fd_);
    return conn;
  }
}

bool CanListen(int port) { return Listener::Listen(port).ok(); }

}  // namespace brae::nodedial
