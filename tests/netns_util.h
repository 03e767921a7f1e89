#pragma once
// For the tests that make network namespaces of their own: running `ip`, and moving a thread
// into a namespace for a while. Linux, root.

#include <string>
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

}  // namespace brae::testing
