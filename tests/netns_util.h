#pragma once
// For the tests that make network namespaces of their own: running `ip`, moving a thread into
// a namespace for a while, and the few socket helpers they share. Linux, root.

#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

namespace brae::testing {

const std::string& IpPath();
// Whether `ip` with `args` exited with 0 (within 20 s).
bool Ip(const std::vector<std::string>& args);

// The calling thread's network namespace while it lives; sockets and children made meanwhile
// belong to it.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_;
  bool entered_ = false;
};

// A socket or other descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An IPv4 socket address.
sockaddr_in Address(const std::string& address, int port);

}  // namespace brae::testing
