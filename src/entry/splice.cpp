#include "entry/splice.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace brae::entry {

#ifdef __linux__

namespace {

// Large enough that a bulk transfer moves in few system calls, small enough that many busy
// flows stay within the per-user budget of pipe memory.
constexpr std::size_t kPipeSize = 256 * 1024;
// Pipe loads a busy flow moves before it lets others run.
constexpr int kLoadsPerTurn = 16;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::error_code lastError() { return {errno, asio::system_category()}; }

}  // namespace

SplicePipe::SplicePipe(std::size_t size) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(size));  // a smaller pipe still works
}

SplicePipe::~SplicePipe() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

long spliceToSocket(int pipe, int socket, std::size_t length, unsigned flags) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  const auto sent = ::splice(pipe, nullptr, socket, nullptr, length, flags);
  const int error = errno;
  if (sent < 0 && error == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
    // The signal this call raised waits only because it is blocked: take it.
    const timespec now{0, 0};
    sigtimedwait(&sigpipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return sent;
}

asio::awaitable<std::optional<std::error_code>> spliceStream(tcp::socket& from, tcp::socket& to,
                                                             std::atomic<std::int64_t>& written) {
  const SplicePipe pipe(kPipeSize);
  if (!pipe.ok()) co_return std::nullopt;
  std::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) co_return ec;
  for (int loads = 1;; ++loads) {
    // The pipe is empty here, so "try again" can only mean that `from` has nothing yet.
    const auto got = ::splice(from.native_handle(), nullptr, pipe.in(), nullptr, kPipeSize,
                              kSpliceFlags);
    if (got == 0) co_return std::error_code{};
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return lastError();
      auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
      if (wait_ec) co_return wait_ec;
      continue;
    }
    for (auto left = got; left > 0;) {
      const auto sent = spliceToSocket(pipe.out(), to.native_handle(),
                                       static_cast<std::size_t>(left), kSpliceFlags);
      if (sent > 0) {
        left -= sent;
        written.fetch_add(sent, std::memory_order_relaxed);
        continue;
      }
      if (sent == 0) co_return std::error_code(asio::error::broken_pipe);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return lastError();
      auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wait_ec) co_return wait_ec;
    }
    if (loads % kLoadsPerTurn == 0) {
      co_await asio::post(co_await asio::this_coro::executor, kNoThrow);
    }
  }
}

#else

asio::awaitable<std::optional<std::error_code>> spliceStream(tcp::socket&, tcp::socket&,
                                                             std::atomic<std::int64_t>&) {
  co_return std::nullopt;
}

#endif

}  // namespace brae::entry
