/*
 * Runs the `ip` tool as a child process and judges it only by its exit status. It also moves the
 * calling thread into another network namespace for the life of an InNamespace, returning it
 * through a descriptor of the namespace it started in.
 */
#include "netns_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "child_process.h"

namespace brae::testing {

const std::string& IpPath() {
  static const std::string ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  return ip;
}

bool Ip(const std::vector<std::string>& args) {
  ChildProcess child(IpPath(), args);
  return child.Wait(std::chrono::seconds(20)) == 0;
}

// original_ is opened before the switch so that the destructor can return to it; a missing
// namespace file or a failed setns leaves entered_ false, and no switch back is made.
InNamespace::InNamespace(const std::string& name) : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  if (entered_) ::setns(original_, CLONE_NEWNET);
  if (original_ >= 0) ::close(original_);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

sockaddr_in Address(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

}  // namespace brae::testing
