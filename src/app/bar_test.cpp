#include "app/bar.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fake_client_test.h"

namespace brae::app {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;

const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1'800'000'000));

std::string rfc3339(WallClock::time_point when) {
  const std::time_t seconds = WallClock::to_time_t(when);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST(Bar, SpeedText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0B/s"},           {0, "0B/s"},           {1023, "1023B/s"},    {1024, "1KB/s"},
      {1535, "1KB/s"},        {1536, "2KB/s"},       {1'022'975, "999KB/s"}, {1'023'488, "1.0MB/s"},
      {104'805'171, "99.9MB/s"}, {104'805'172, "100MB/s"}, {104'857'600, "100MB/s"},
      {1'048'051'711, "999MB/s"}, {1'048'051'712, "1.0GB/s"},
  };
  for (const auto& [rate, want] : cases) EXPECT_EQ(speedText(rate), want) << rate;
}

TEST(Bar, BytesAndSessionTexts) {
  EXPECT_EQ(bytesText(1023), "1023 B");
  EXPECT_EQ(bytesText(1536), "1.5 KB");
  EXPECT_EQ(bytesText(5 << 20), "5.0 MB");
  EXPECT_EQ(bytesText(std::int64_t{1} << 30), "1.00 GB");
  EXPECT_EQ(sessionText(0, 3725, 0), "时长 01:02:05");
  EXPECT_EQ(sessionText(-1, -9, -1), "时长 00:00:00");
  EXPECT_EQ(sessionText(87, 360'000, 1536), "延迟 87 ms · 时长 100:00:00 · 流量 1.5 KB");
}

TEST(Bar, PlanText) {
  struct Case {
    bool signedIn;
    json account;
    const char* want;
  };
  const auto ends = [](WallClock::duration from_now) { return rfc3339(kNow + from_now); };
  const Case cases[] = {
      {false, {{"subscription", "active"}}, "未登录"},
      {true, {{"subscription", "suspended"}, {"blocked", true}}, "已停用"},
      {true, {{"subscription", "active"}, {"blocked", true}}, "已到期"},
      {true, {{"subscription", "active"}, {"blocked", "yes"}}, "会员"},
      {true, {{"subscription", "expired"}}, "已到期"},
      {true, json::object(), "同步中"},
      {true, {{"subscription", "paused"}}, "同步中"},
      {true, {{"subscription", 3}}, "同步中"},
      {true, {{"subscription", "grace"}}, "宽限期"},
      {true, {{"subscription", "active"}, {"plan", "bronze-m"}}, "青铜会员"},
      {true, {{"subscription", "active"}, {"plan", 7}}, "会员"},
      {true, {{"subscription", "active"}, {"plan", "platinum"}, {"period_end", ends(hours(30) + minutes(30))}},
       "铂金会员 · 剩 30 小时"},
      {true, {{"subscription", "active"}, {"plan", "platinum"}, {"period_end", ends(hours(73))}}, "铂金会员 · 剩 3 天"},
      {true, {{"subscription", "active"}, {"plan", "platinum"}, {"period_end", ends(hours(48))}}, "铂金会员 · 剩 2 天"},
      {true, {{"subscription", "active"}, {"plan", "platinum"}, {"period_end", ends(minutes(20))}},
       "铂金会员 · 剩不到 1 小时"},
      {true, {{"subscription", "trialing"}, {"period_end", ends(-hours(24))}}, "已到期"},
      {true, {{"subscription", "trialing"}, {"period_end", ends(hours(0))}}, "已到期"},
      {true, {{"subscription", "active"}, {"period_end", ends(-hours(24))}}, "会员"},
      {true, {{"subscription", "trialing"}, {"period_end", "tomorrow"}}, "试用中"},
  };
  for (const auto& c : cases) EXPECT_EQ(planText(c.signedIn, c.account, kNow), c.want) << c.account.dump();
}

TEST(Bar, PictureByState) {
  struct Case {
    const char* name;
    facts in;
    const char* tone;
    const char* head;
    const char* detail;
    const char* toggle;
    bool live;
    bool busy;
    const char* up;
  };
  facts connected;
  connected.State = "connected";
  connected.Place = "东京";
  connected.Seconds = 3725;
  connected.UpRate = 1024;
  connected.DownRate = 1'023'488;
  facts failed_plain;
  failed_plain.State = "failed";
  facts failed_reason = failed_plain;
  failed_reason.Reason = "节点不可用";
  facts failed_error = failed_reason;
  failed_error.Error = "登录已过期";
  facts idle_error;
  idle_error.State = "idle";
  idle_error.Error = "网络不通";
  facts starting;
  starting.State = "idle";
  starting.Connecting = true;
  facts starting_error = starting;
  starting_error.Error = "网络不通";
  facts switching = connected;
  switching.State = "switching";
  switching.Place = "";
  const Case cases[] = {
      {"idle", facts{}, "off", "未连接", "", "连接", false, false, ""},
      {"idle with error", idle_error, "alert", "连接失败", "网络不通", "重新连接", false, false, ""},
      {"connecting", starting, "off", "正在连接…", "", "连接", false, true, ""},
      {"connecting with error", starting_error, "off", "正在连接…", "网络不通", "连接", false, true, ""},
      {"connected", connected, "on", "已连接 · 东京", "时长 01:02:05", "断开连接", true, false, "1KB/s"},
      {"switching", switching, "on", "正在切换…", "时长 01:02:05", "断开连接", true, true, "1KB/s"},
      {"failed", failed_plain, "alert", "连接失败", "没有连上，请再试一次", "重新连接", false, false, ""},
      {"failed with reason", failed_reason, "alert", "连接失败", "节点不可用", "重新连接", false, false, ""},
      {"failed with error", failed_error, "alert", "连接失败", "登录已过期", "重新连接", false, false, ""},
  };
  for (const auto& c : cases) {
    const barView view = barFrom(kNow, c.in);
    EXPECT_EQ(view.Tone, c.tone) << c.name;
    EXPECT_EQ(view.Head, c.head) << c.name;
    EXPECT_EQ(view.Detail, c.detail) << c.name;
    EXPECT_EQ(view.Toggle, c.toggle) << c.name;
    EXPECT_EQ(view.Live, c.live) << c.name;
    EXPECT_EQ(view.Busy, c.busy) << c.name;
    EXPECT_EQ(view.Up, c.up) << c.name;
    EXPECT_EQ(view.Down, c.live ? "1.0MB/s" : "") << c.name;
    EXPECT_EQ(view.Plan, "未登录") << c.name;
  }
}

TEST(Bar, LinesAndRoute) {
  facts in;
  in.State = "connected";
  in.Place = "东京";
  EXPECT_EQ(barFrom(kNow, in).Route, "线路：自动 · 东京");
  EXPECT_EQ(barFrom(kNow, in).Lines, (std::vector<barLine>{{"", "自动", true}}));
  in.State = "idle";
  EXPECT_EQ(barFrom(kNow, in).Route, "线路：自动");

  in.LineList = {{{"id", "jp-01"}, {"title", "日本 & 东京"}}, {{"id", "us-01"}, {"title", "美国"}}};
  in.ChosenLine = "us-01";
  const barView view = barFrom(kNow, in);
  EXPECT_EQ(view.Route, "线路：美国");
  EXPECT_EQ(view.Lines, (std::vector<barLine>{{"", "自动", false}, {"jp-01", "日本 & 东京", false}, {"us-01", "美国", true}}));
}

TEST(Bar, MeterRates) {
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point start(std::chrono::seconds(100));
  meter m;
  EXPECT_EQ(m.read(start, 1000, 5000), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(m.read(start + milliseconds(400), 9000, 9000), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(m.read(start + milliseconds(2000), 3000, 5000), std::make_pair(std::int64_t{1000}, std::int64_t{0}));
  EXPECT_EQ(m.read(start + milliseconds(2100), 9000, 9000), std::make_pair(std::int64_t{1000}, std::int64_t{0}));
  // The counters went back to zero: a new listener, no negative rate.
  EXPECT_EQ(m.read(start + milliseconds(3000), 0, 0), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

class FakeItem final : public loginItem {
 public:
  bool enabled = false;
  base::Error clear() override {
    enabled = false;
    return {};
  }
  bool on() override { return enabled; }
  base::Error set(const std::string&) override {
    enabled = true;
    return {};
  }
  std::optional<std::string> starts() override { return std::nullopt; }
};

TEST(Bar, TheKillSwitchItemFollowsTheSetting) {
  auto client = std::make_shared<testing::FakeClient>();
  App app(client, provisioning::Values{});
  app.blocker.open = []() -> base::Result<std::unique_ptr<killswitch::Firewall>> {
    return base::Error("killswitch: not in this test");
  };
  bar model(app, "http://127.0.0.1:19731", autostart());
  EXPECT_FALSE(model.look().KillSwitch);
  model.killSwitch(true);
  EXPECT_TRUE(model.look().KillSwitch);
  EXPECT_TRUE(killSwitchOn(app));
  model.killSwitch(false);
  EXPECT_FALSE(model.look().KillSwitch);
}

TEST(Bar, LookKeepsAnErrorUntilTheStateMoves) {
  auto client = std::make_shared<testing::FakeClient>();
  App app(client, provisioning::Values{});
  std::chrono::steady_clock::time_point now(std::chrono::seconds(50));
  app.now = [&now] { return now; };
  auto item = std::make_shared<FakeItem>();
  bar model(app, "http://127.0.0.1:19731", autostart(item, "/opt/brae"));
  model.wallNow = [] { return kNow; };

  model.failed("网络不通");
  barView view = model.look();
  EXPECT_EQ(view.Tone, "alert");
  EXPECT_EQ(view.Detail, "网络不通");
  EXPECT_FALSE(view.Autostart);

  model.autostart(true);
  client->status = R"({"state":"connected","node":""})";
  client->traffic = R"({"up":100,"down":200})";
  now += std::chrono::seconds(1);
  view = model.look();
  EXPECT_EQ(view.Tone, "on");
  EXPECT_EQ(view.Detail, "时长 00:00:00 · 流量 300 B");
  EXPECT_TRUE(view.Autostart);

  client->traffic = R"({"up":2148,"down":200})";
  now += std::chrono::seconds(2);
  EXPECT_EQ(model.look().Up, "1KB/s");
  client->traffic = R"({"up":999999,"down":999999})";
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(model.rates(), std::make_pair(std::int64_t{1024}, std::int64_t{0}));
  EXPECT_EQ(model.look().Up, "1KB/s");
}

}  // namespace
}  // namespace brae::app
