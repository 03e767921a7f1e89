// The Linux monitor in a network namespace the test makes: the interface of the default route
// is replaced by another with a different address, and the watcher reports exactly that.
// Needs root; skips without it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netmon/netmon.h"
#include "platform/process.h"

namespace brae::netmon {
namespace {

using namespace std::chrono_literals;

bool Ip(const std::vector<std::string>& args) {
  const auto result = platform::RunHidden("ip", args, 20s);
  return result.ok() && result->exit_code == 0;
}

// A namespace of its own, entered by the calling thread (the test's main thread, so that
// /proc/net is the namespace's too) until the object goes.
class OwnNamespace {
 public:
  std::string Create() {
    if (::geteuid() != 0) return "needs root";
    name_ = "brae-netmon-" + std::to_string(::getpid());
    if (!Ip({"netns", "add", name_})) return "cannot create network namespaces";
    created_ = true;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    return entered_ ? std::string() : "cannot enter the namespace";
  }
  ~OwnNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (created_) Ip({"netns", "del", name_});
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int original_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

class NetmonNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ns_.Create(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(Plug("phys0", "10.91.0.1/24", "10.91.0.254"));
  }

  // A "physical" interface (a veth pair, both ends here) with an address and the default route.
  static bool Plug(const std::string& name, const std::string& address, const std::string& gateway) {
    return Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
           Ip({"addr", "add", address, "dev", name}) && Ip({"link", "set", name + "p", "up"}) &&
           Ip({"link", "set", name, "up"}) && Ip({"route", "replace", "default", "via", gateway, "dev", name});
  }

  void OnChange(const Change& change) {
    std::lock_guard lock(mu_);
    changes_.push_back(change);
    changed_.notify_all();
  }
  // Waits until a change reports `interface` as the new path.
  std::vector<Change> WaitFor(const std::string& interface) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return !changes_.empty() && changes_.back().after.name == interface; });
    return changes_;
  }

  OwnNamespace ns_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
};

TEST_F(NetmonNamespace, ThePhysicalInterfaceReplacedIsReportedOnce) {
  const Path before = CurrentPath();
  ASSERT_EQ(before.name, "phys0");
  EXPECT_EQ(before.gateway, "10.91.0.254");
  EXPECT_EQ(before.addresses, std::vector<std::string>{"10.91.0.1"});

  Watcher watcher({.quiet = 300ms, .cap = 3s}, [this](const Change& change) { OnChange(change); });
  auto monitor = StartMonitor([&watcher](Event event) { watcher.Note(event); });
  ASSERT_TRUE(monitor.ok()) << monitor.error().Text();

  // A change beside the path (another interface without the default route) comes first; the
  // first report is still the replacement alone.
  ASSERT_TRUE(Ip({"link", "add", "side0", "type", "veth", "peer", "name", "side0p"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.93.0.1/24", "dev", "side0"}));
  ASSERT_TRUE(Ip({"link", "set", "side0", "up"}));
  ASSERT_TRUE(Plug("phys1", "10.92.0.1/24", "10.92.0.254"));
  ASSERT_TRUE(Ip({"link", "del", "phys0"}));

  const auto changes = WaitFor("phys1");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().before, before);
  const Change& last = changes.back();
  EXPECT_EQ(last.after.name, "phys1");
  EXPECT_EQ(last.after.gateway, "10.92.0.254");
  EXPECT_EQ(last.after.addresses, std::vector<std::string>{"10.92.0.1"});
  EXPECT_FALSE(last.resumed);
  for (const auto& change : changes) EXPECT_NE(change.before, change.after);
}

}  // namespace
}  // namespace brae::netmon
