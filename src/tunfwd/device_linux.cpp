#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/files.h"
#include "platform/process.h"
#include "tunfwd/device.h"

namespace brae::tunfwd {
namespace {

using namespace std::chrono_literals;

// The routing table that sends everything into the adapter, and the rule priorities: name
// lookups go to this table first, whatever their server; then the excluded ranges look up the
// main table, and everything else this table.
constexpr const char* kTable = "2022";
constexpr const char* kDnsPriority = "8999";
constexpr const char* kExcludedPriority = "9000";
constexpr const char* kCapturePriority = "9001";
// Our rules carry this routing protocol number, so that cleaning up never takes anyone else's.
constexpr const char* kRuleProtocol = "201";
constexpr auto kCommandTimeout = 10s;
// At most this many rules of one priority are removed when cleaning up.
constexpr int kMaxRules = 1024;
constexpr const char* kIpv6LinkRanges[] = {"fe80::/10", "ff00::/8"};

base::Error sysError(std::string_view what) { return base::Errorf("tunfwd: %s: %s", what, std::strerror(errno)); }

// Runs `ip` with a fixed argument list; never through a shell.
base::Error ip(const std::vector<std::string>& args) {
  auto run = platform::RunHidden("ip", args, kCommandTimeout);
  if (!run.ok()) return base::Errorf("tunfwd: ip: %s", run.error().Text());
  if (run->exit_code != 0) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return base::Errorf("tunfwd: ip %s: exit status %d", joined, run->exit_code);
  }
  return {};
}

void removeRules(const char* family, const char* priority) {
  for (int i = 0; i < kMaxRules && ip({family, "rule", "del", "priority", priority, "protocol", kRuleProtocol}).ok();
       ++i) {
  }
}

// systemd-resolved serves the initial network namespace and knows links by index; in any
// other namespace an index could name one of its links.
bool inInitialNamespace() {
  std::error_code own_error;
  std::error_code init_error;
  const auto own = std::filesystem::read_symlink("/proc/thread-self/ns/net", own_error);
  const auto init = std::filesystem::read_symlink("/proc/1/ns/net", init_error);
  return !own_error && !init_error && own == init;
}

bool ipv6Enabled() {
  const auto text = base::ReadFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  return text.ok() && !text->empty() && (*text)[0] == '0';
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LinuxTun final : public Device {
 public:
  LinuxTun(DeviceSettings settings, int fd, int wake)
      : settings_(std::move(settings)), fd_(fd), wake_(wake), ipv6_(ipv6Enabled()) {}
  ~LinuxTun() override { [[maybe_unused]] auto ignored = Close(); }

  base::Error Configure() {
    const auto& name = settings_.name;
    if (auto err = ip({"link", "set", "dev", name, "mtu", std::to_string(settings_.mtu)})) return err;
    if (auto err = ip({"-4", "addr", "add", settings_.ipv4, "dev", name})) return err;
    if (ipv6_) {
      if (auto err = ip({"-6", "addr", "add", settings_.ipv6, "dev", name, "nodad"})) return err;
    }
    return {};
  }

  base::Error Start() override {
    if (auto err = ip({"link", "set", "dev", settings_.name, "up"})) return err;
    if (!settings_.autoRoute) return {};
    removeAllRules();  // left over by a process that ended without closing
    routesUp_ = true;
    std::vector<std::string> excluded;
    for (const auto& prefix : settings_.excluded) excluded.push_back(prefix.String());
    if (auto err = capture("-4", excluded)) return err;
    if (auto err = captureDns("-4")) return err;
    // IPv6 is not carried, but it must not leave around the tunnel either: it goes into the
    // adapter too, where the stack refuses it.
    if (ipv6_) {
      if (auto err = capture("-6", {std::begin(kIpv6LinkRanges), std::end(kIpv6LinkRanges)})) return err;
      if (auto err = captureDns("-6")) return err;
    }
    setDns();
    return {};
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> frame, std::chrono::milliseconds wait) override {
    for (bool waited = false;; waited = true) {
      // Frames come in bursts: read until none is left, and only then wait.
      const auto n = ::read(fd_.get(), frame.data(), frame.size());
      if (n > 0) {
        if (interrupted_.load()) return std::size_t{0};
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN) return sysError("read");
      if (waited) return std::size_t{0};
      std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) return sysError("poll");
      if (fds[1].revents != 0) return std::size_t{0};
    }
  }

  base::Error Write(std::span<const std::uint8_t> frame) override {
    const auto n = ::write(fd_.get(), frame.data(), frame.size());
    if (n < 0) return sysError("write");
    return {};
  }

  void Interrupt() override {
    interrupted_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  base::Error Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return {};
    closed_ = true;
    if (routesUp_) removeAllRules();
    if (dnsSet_) [[maybe_unused]] auto ignored = platform::RunHidden("resolvectl", {"revert", settings_.name}, kCommandTimeout);
    // The adapter is not persistent: closing it removes the link with its addresses and the
    // routes through it.
    fd_.Reset();
    return {};
  }

  std::size_t HeaderSize() const override { return kVnetHeaderSize; }

 private:
  // The adapter's table with its default route; the excluded ranges look up the main table,
  // everything else the adapter's.
  base::Error capture(const char* family, const std::vector<std::string>& excluded) const {
    if (auto err = ip({family, "route", "replace", "default", "dev", settings_.name, "table", kTable})) return err;
    for (const auto& range : excluded) {
      if (auto err = ip({family, "rule", "add", "to", range, "lookup", "main", "priority", kExcludedPriority,
                         "protocol", kRuleProtocol})) {
        return err;
      }
    }
    return ip({family, "rule", "add", "lookup", kTable, "priority", kCapturePriority, "protocol", kRuleProtocol});
  }

  // Node connections are bound to the physical interface, so the adapter's table has no route
  // for them and their lookups go on to the main table.
  static base::Error captureDns(const char* family) {
    for (const char* protocol : {"udp", "tcp"}) {
      if (auto err = ip({family, "rule", "add", "ipproto", protocol, "dport", "53", "lookup", kTable, "priority",
                         kDnsPriority, "protocol", kRuleProtocol})) {
        return err;
      }
    }
    return {};
  }

  static void removeAllRules() {
    for (const char* family : {"-4", "-6"}) {
      removeRules(family, kDnsPriority);
      removeRules(family, kExcludedPriority);
      removeRules(family, kCapturePriority);
    }
  }

  // Where systemd-resolved runs, the adapter gets its resolvers and becomes the route for
  // every name; without it the system's resolvers are used (and reached through the tunnel).
  void setDns() {
    if (settings_.dns.empty() || !inInitialNamespace()) return;
    std::vector<std::string> args{"dns", settings_.name};
    args.insert(args.end(), settings_.dns.begin(), settings_.dns.end());
    auto run = platform::RunHidden("resolvectl", args, kCommandTimeout);
    if (!run.ok() || run->exit_code != 0) return;
    dnsSet_ = true;
    [[maybe_unused]] auto domain = platform::RunHidden("resolvectl", {"domain", settings_.name, "~."}, kCommandTimeout);
    [[maybe_unused]] auto route = platform::RunHidden("resolvectl", {"default-route", settings_.name, "true"}, kCommandTimeout);
  }

  DeviceSettings settings_;
  Fd fd_;
  Fd wake_;
  const bool ipv6_;
  std::atomic<bool> interrupted_{false};
  std::mutex closeMu_;
  bool closed_ = false;   // guarded by closeMu_
  bool routesUp_ = false;
  bool dnsSet_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Device>> CreateDevice(const DeviceSettings& settings) {
  if (settings.name.size() >= IFNAMSIZ) return base::Errorf("tunfwd: adapter name %q too long", settings.name);
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return sysError("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(request.ifr_name, settings.name.data(), settings.name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) return sysError("create adapter " + settings.name);
  int header_size = kVnetHeaderSize;
  if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_size) < 0) return sysError("offload header");
  // The kernel hands over large TCP segments with partial checksums and takes them back the
  // same way: each segment crosses the adapter once instead of once per MTU.
  if (::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) return sysError("offload");
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return sysError("eventfd");
  auto device = std::make_unique<LinuxTun>(settings, fd.Release(), wake.Release());
  if (auto err = device->Configure()) return err;  // the device's destructor undoes it
  return std::unique_ptr<Device>(std::move(device));
}

base::Result<bool> AdapterLeft(const std::string& /*name*/) { return false; }

base::Error RemoveAdapter(const std::string& /*name*/) { return {}; }

}  // namespace brae::tunfwd
