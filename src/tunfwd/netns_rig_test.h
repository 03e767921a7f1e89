#pragma once
// Network namespaces for tests and benchmarks of the forwarder on a real adapter: one for the
// program (the adapter and a "physical" veth) and one for the "remote" side of the veth.
// Linux, root only.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/service.h"
#include "corehost/platform.h"
#include "entry/listener.h"
#include "platform/process.h"

namespace brae::tunfwd::testing {

using namespace std::chrono_literals;

inline const std::string kRemoteAddress = "10.77.0.2";
inline const std::string kBypassedAddress = "10.78.0.2";  // the remote's too, on a bypassed network
inline const std::string kRemoteAddress6 = "fd77::2";

inline constexpr auto kCommandTimeout = 20s;

inline base::Result<platform::ProcessResult> run(const std::string& program, const std::vector<std::string>& args) {
  return platform::RunHidden(program, args, kCommandTimeout);
}

inline bool ok(const std::string& program, const std::vector<std::string>& args) {
  auto result = run(program, args);
  return result.ok() && result->exit_code == 0;
}

// Moves the calling thread into a namespace for its lifetime, and back afterwards.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name)
      : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_;
  bool entered_ = false;
};

// A host for the core that does nothing.
class QuietHost final : public corehost::Host {
 public:
  base::Error AutoDetectInterfaceControl(std::intptr_t) override { return {}; }
  void ClearDNSCache() override {}
  base::Error CloseDefaultInterfaceMonitor(corehost::InterfaceUpdateListener*) override { return {}; }
  base::Result<int> FindConnectionOwner(int, const std::string&, int, const std::string&, int) override { return -1; }
  corehost::ifaceIter GetInterfaces() override { return {}; }
  bool IncludeAllNetworks() override { return false; }
  std::shared_ptr<corehost::DNSTransport> LocalDNSTransport() override { return nullptr; }
  base::Result<int> OpenTun(const corehost::TunOptions&) override { return -1; }
  base::Result<std::string> PackageNameByUid(int) override { return std::string(); }
  std::optional<corehost::WIFIState> ReadWIFIState() override { return std::nullopt; }
  base::Error SendNotification(const std::string&, const std::string&) override { return {}; }
  base::Error StartDefaultInterfaceMonitor(corehost::InterfaceUpdateListener*) override { return {}; }
  corehost::stringIter SystemCertificates() override { return {}; }
  base::Result<int> UIDByPackageName(const std::string&) override { return -1; }
  bool UnderNetworkExtension() override { return false; }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  bool UseProcFS() override { return false; }
  void WriteLog(const std::string&) override {}
};

// The two namespaces joined by a veth pair; both go when the rig goes.
class Namespaces {
 public:
  // Empty on success; otherwise why they could not be made.
  std::string Create() {
    if (::geteuid() != 0) return "needs root";
    const auto id = std::to_string(::getpid() % 100000);
    tun = "brae-tun-" + id;
    remote = "brae-remote-" + id;
    physical = "bphys" + id;
    const std::string peer = "bpeer" + id;
    if (!ok("ip", {"netns", "add", tun})) return "cannot create network namespaces";
    created_ = true;
    if (!ok("ip", {"netns", "add", remote})) return "ip netns add failed";
    if (!ok("ip", {"link", "add", physical, "netns", tun, "type", "veth", "peer", "name", peer, "netns", remote})) {
      return "ip link add veth failed";
    }
    const std::vector<std::vector<std::string>> steps{
        {"-n", tun, "link", "set", "lo", "up"},
        {"-n", tun, "addr", "add", "10.77.0.1/24", "dev", physical},
        {"-n", tun, "-6", "addr", "add", "fd77::1/64", "dev", physical, "nodad"},
        {"-n", tun, "link", "set", physical, "up"},
        {"-n", tun, "route", "add", "default", "via", kRemoteAddress},
        {"-n", remote, "link", "set", "lo", "up"},
        {"-n", remote, "addr", "add", kRemoteAddress + "/24", "dev", peer},
        {"-n", remote, "addr", "add", kBypassedAddress + "/32", "dev", peer},
        {"-n", remote, "-6", "addr", "add", kRemoteAddress6 + "/64", "dev", peer, "nodad"},
        {"-n", remote, "link", "set", peer, "up"},
    };
    for (const auto& step : steps) {
      if (!ok("ip", step)) return "ip " + step[2] + " " + step[3] + " failed";
    }
    return {};
  }
  Namespaces() = default;
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  ~Namespaces() {
    if (!created_) return;
    ok("ip", {"netns", "del", tun});
    ok("ip", {"netns", "del", remote});
  }

  std::string tun;
  std::string remote;
  std::string physical;

 private:
  bool created_ = false;
};

// The node side inside the program's namespace: the entry listener in front of a core whose
// SOCKS5 inbound hands every flow to a direct outbound bound to the physical interface, as a
// node connection would be.
struct NodeSide {
  std::unique_ptr<nodedial::Service> service;
  std::unique_ptr<entry::Listener> listener;

  std::string Start(const std::string& physical) {
    const auto config =
        nlohmann::json{{"log", {{"level", "error"}}},
                       {"inbounds", nlohmann::json::array({nlohmann::json{
                                        {"type", "socks"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
                       {"outbounds", nlohmann::json::array({nlohmann::json{
                                         {"type", "direct"}, {"tag", "out"}, {"bind_interface", physical}}})}}
            .dump();
    auto made = core::Core().NewService(config, std::make_shared<QuietHost>());
    if (!made.ok()) return made.error().Text();
    service = std::move(made).value();
    if (auto err = service->Start()) return err.Text();
    auto listening = entry::Listener::Listen(0);
    if (!listening.ok()) return listening.error().Text();
    listener = std::move(listening).value();
    if (auto err = listener->SetUpstream(static_cast<core::Service&>(*service).InboundPort(0))) return err.Text();
    return {};
  }
  ~NodeSide() {
    if (listener) [[maybe_unused]] auto a = listener->Close();
    if (service) [[maybe_unused]] auto b = service->Close();
  }
};

}  // namespace brae::tunfwd::testing
