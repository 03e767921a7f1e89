#pragma once
// Relaying one direction of a TCP flow inside the kernel: the bytes move from socket to socket
// through a pipe and never reach user space. Linux only; elsewhere nothing is moved and the
// caller keeps copying.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "entry/io.h"

namespace brae::entry {

// Moves what arrives on `from` to `to` until `from` ends (no error) or either fails, adding
// every byte written to `written`. Nothing (at once, nothing moved) where the system cannot
// splice or has no pipe to spare. Both sockets must carry the flow's bytes as they are.
asio::awaitable<std::optional<std::error_code>> spliceStream(tcp::socket& from, tcp::socket& to,
                                                             std::atomic<std::int64_t>& written);

#ifdef __linux__
// A non-blocking pipe of about `size` bytes for splicing through; check ok().
class SplicePipe {
 public:
  explicit SplicePipe(std::size_t size);
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int in() const { return fds_[1]; }
  int out() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// splice(2) from a pipe into a socket, as ::splice with `flags`, but without the SIGPIPE that
// a socket unable to send raises (splice has no MSG_NOSIGNAL), which would end the program.
long spliceToSocket(int pipe, int socket, std::size_t length, unsigned flags);
#endif

}  // namespace brae::entry
