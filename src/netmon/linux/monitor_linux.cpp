/*
 * Turns the Linux kernel's route, link and address notifications, and wake-ups from sleep, into
 * Events on a background thread, and reads the machine's current default path. StartMonitor opens
 * a netlink socket bound to the link, address and route groups, plus an eventfd, and hands both to
 * NetlinkMonitor. The constructor of NetlinkMonitor starts a thread that polls the two
 * descriptors. The thread compares the boot and monotonic clocks at least every kClockCheckMs to
 * notice a resume, drains the socket and calls notify once for each batch that holds a path
 * message. The destructor signals the eventfd and joins, so no notify call comes after it.
 * CurrentPath combines the /proc/net/route default route, the platform's fallback interface, the
 * interface index and the interface's addresses.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "netmon/netmon.h"
#include "platform/route.h"

namespace brae::netmon {
namespace {

using namespace std::chrono_literals;

// How often the thread compares the clocks to notice a sleep, and how far the boot clock (which
// counts suspended time) must run ahead of the monotonic one (which does not) to count.
constexpr int kClockCheckMs = 5000;
// The gap is compared with the growth of the slept time since the last resume was reported, not
// since the last poll, so short suspends add up: two 2 s suspends make a 4 s lead and one kResume.
constexpr auto kSleepGap = 3s;

// Owns one descriptor and closes it on destruction; -1 means none. A move leaves -1 behind, so
// each descriptor is closed exactly once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Duration ClockNow(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The time the machine slept, as the boot clock's lead over the monotonic one.
base::Duration SleptSoFar() { return ClockNow(CLOCK_BOOTTIME) - ClockNow(CLOCK_MONOTONIC); }

// Only adds and deletes of links, addresses and routes count; any other type in the stream, such
// as NLMSG_DONE or NLMSG_ERROR, is ignored.
bool IsPathMessage(std::uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return true;
    default:
      return false;
  }
}

class NetlinkMonitor final : public Monitor {
 public:
  NetlinkMonitor(FileDescriptor sock, FileDescriptor stop, Notify notify)
      : sock_(std::move(sock)), stop_(std::move(stop)), notify_(std::move(notify)), thread_([this] { run(); }) {}
  // Writing 1 makes the eventfd readable, which wakes the poll in run(); the join then waits for
  // the loop to return, so notify_ is not called once the monitor is gone.
  ~NetlinkMonitor() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  NetlinkMonitor(const NetlinkMonitor&) = delete;
  NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

 private:
  void run() {
    base::NameThread("netlink");
    // The baseline is taken at start, so sleep that happened before the monitor existed is not
    // reported.
    base::Duration slept = SleptSoFar();
    std::array<pollfd, 2> fds{pollfd{.fd = sock_.get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    for (;;) {
      // The timeout keeps the clock check going when no netlink traffic arrives; in that case
      // ready is 0.
      const int ready = ::poll(fds.data(), fds.size(), kClockCheckMs);
      // An interrupted poll goes on to the clock check and polls again; any other error ends the
      // thread, and no events follow.
      if (ready < 0 && errno != EINTR) {
        base::Diagf("netmon: poll: %s", std::strerror(errno));
        return;
      }
      // The stop signal is checked before any notify, so a destructor that is waiting never sees
      // another callback.
      if ((fds[1].revents & POLLIN) != 0) return;
      // With slept at 10 s and now at 14 s, the 4 s lead exceeds kSleepGap, so one kResume is sent
      // and 14 s becomes the new baseline.
      if (const base::Duration now = SleptSoFar(); now - slept > kSleepGap) {
        notify_(Event::kResume);
        slept = now;
      }
      // One notify covers the whole drained queue, however many messages it held.
      if (ready > 0 && (fds[0].revents & POLLIN) != 0 && drain()) notify_(Event::kNetwork);
    }
  }

  // Reads what is queued; whether any of it may change the path. A lost message (the queue
  // overflowed) counts as a change.
  bool drain() {
    bool relevant = false;
    std::array<char, 16384> buffer{};
    for (;;) {
      // MSG_DONTWAIT lets the loop read until the queue is empty; EAGAIN then ends it through the
      // return below.
      const ssize_t got = ::recv(sock_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) {
        // ENOBUFS means the kernel dropped messages, so what was lost may have mattered; reading
        // goes on afterwards.
        if (errno == ENOBUFS) relevant = true;
        if (errno == EINTR || errno == ENOBUFS) continue;
        return relevant;
      }
      auto remaining = static_cast<unsigned>(got);
      // Walks each message in the datagram; NLMSG_OK stops at a header that does not fit in what
      // remains.
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
           header = NLMSG_NEXT(header, remaining)) {
        if (IsPathMessage(header->nlmsg_type)) relevant = true;
      }
    }
  }

  const FileDescriptor sock_;
  const FileDescriptor stop_;
  const Notify notify_;
  std::thread thread_;  // last: starts once everything above is set
};

// Gives the IPv4 and non-link-local IPv6 addresses of the named interface as text, or an empty
// list when getifaddrs fails. The list is sorted so that comparing two Paths does not depend on
// enumeration order.
std::vector<std::string> AddressesOf(const std::string& interface) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // Entries of other families, such as link-layer ones, match neither branch below and are
    // skipped.
    if (item->ifa_addr == nullptr || interface != item->ifa_name) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (item->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr) out.emplace_back(text.data());
    } else if (item->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
      // Link-local addresses come and go with the link and never carry node connections.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) != nullptr) out.emplace_back(text.data());
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Monitor>> StartMonitor(Notify notify) {
  FileDescriptor sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return base::Errorf("netmon: netlink socket: %s", std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // An nl_pid of 0 lets the kernel choose the port. On any early return, the FileDescriptors close
  // whatever was already opened.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return base::Errorf("netmon: netlink bind: %s", std::strerror(errno));
  }
  FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return base::Errorf("netmon: eventfd: %s", std::strerror(errno));
  return std::unique_ptr<Monitor>(std::make_unique<NetlinkMonitor>(std::move(sock), std::move(stop), std::move(notify)));
}

Path CurrentPath() {
  Path path;
  if (const auto routes = base::ReadFile("/proc/net/route"); routes.ok()) {
    std::tie(path.name, path.gateway) = DefaultRoute(*routes);
  }
  if (path.name.empty()) path.name = platform::DefaultInterface();  // an IPv6-only network
  if (path.name.empty()) return path;
  // if_nametoindex gives 0 when the interface has gone in the meantime.
  path.index = static_cast<int>(::if_nametoindex(path.name.c_str()));
  path.addresses = AddressesOf(path.name);
  return path;
}

}  // namespace brae::netmon
