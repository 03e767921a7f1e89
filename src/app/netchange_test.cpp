// Following the network path: what the shell tells the client on a change, and a resume from
// the tray reaching it through the running watch.

#include "app/netchange.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "base/context.h"

namespace brae::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 30s;

class PathClient : public testing::FakeClient {
 public:
  void SetProtectInterface(const std::string& name) override { record("protect " + name); }
  void OnPathChange(bool online) override { record(online ? "renew" : "renew offline"); }

  std::vector<std::string> waitCalls(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kBound, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

TEST(PathChange, BindsTheNewInterfaceAndRenews) {
  struct Case {
    const char* name;
    netmon::Path after;
    std::vector<std::string> calls;
  } const cases[] = {
      {"a new interface", {.name = "wlan0", .index = 4}, {"protect wlan0", "renew"}},
      {"no network: the old binding stays", {}, {"renew offline"}},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<PathClient>();
    App app{client, provisioning::Values{}};
    onPathChange(app, {.before = {.name = "eth0", .index = 2}, .after = c.after});
    EXPECT_EQ(client->waitCalls(c.calls.size()), c.calls) << c.name;
  }
}

TEST(PathChange, AResumeFromTheTrayReachesTheClient) {
  auto client = std::make_shared<PathClient>();
  App app{client, provisioning::Values{}};
  noteResume(app);  // no watch yet: nothing happens
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] {
    watchNetwork(app, ctx, {.quiet = 10ms, .cap = 100ms, .path = [] { return netmon::Path{.name = "eth0", .index = 2}; }});
  });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    {
      std::lock_guard lock(app.mu);
      if (app.resumed) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  noteResume(app);
  EXPECT_EQ(client->waitCalls(2), (std::vector<std::string>{"protect eth0", "renew"}));
  cancel();
  watch.join();
  std::lock_guard lock(app.mu);
  EXPECT_FALSE(app.resumed);
}

}  // namespace
}  // namespace brae::app
