#include "app/control.h"

#include <algorithm>
#include <atomic>
#include <future>

#include "app/control_plane_test.h"
#include "base/json.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ControlTest : public testing::ControlPlaneTest {};

TEST(Plain, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Token Expired", "登录已过期，请重新登录"},
      {"invalid TOKEN for user", "登录已过期，请重新登录"},
      {"missing bearer", "登录已过期，请重新登录"},
      {"email and password are required", "请填写邮箱和密码"},
      {"Account is not active", "这个账号已停用"},
      {"please sign in with an account first", "请先登录"},
      {"套餐已售完", "套餐已售完"},
      {"quota: 额度不足", "quota: 额度不足"},
      {"database exploded", "请求失败，请稍后再试"},
      {"", "请求失败，请稍后再试"},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(plain(message), want) << message;
}

TEST(Plain, LogsOnlyMessagesWithoutUserText) {
  ::testing::internal::CaptureStderr();
  (void)plain("database exploded");
  (void)plain("套餐已售完");
  (void)plain("");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // "2024/05/01 13:45:07 control plane: database exploded"
  ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_EQ(logged.substr(4, 1), "/");
  EXPECT_EQ(logged.substr(19), " control plane: database exploded\n");
}

TEST_F(ControlTest, SendsJSONWithTheBearer) {
  plane.Answer("POST", "/v1/x", 200, R"({"v":1})");
  json into;
  ASSERT_FALSE(call(*app, "POST", "/v1/x", nlohmann::ordered_json{{"b", 2}, {"a", 1}}, "tok", into));
  EXPECT_EQ(into, json({{"v", 1}}));
  const auto seen = plane.Requests("/v1/x").at(0);
  EXPECT_EQ(seen.body, R"({"b":2,"a":1})");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.authorization, "Bearer tok");

  plane.Answer("GET", "/v1/y", 200, "");
  ASSERT_TRUE(call(*app, "GET", "/v1/y", std::nullopt, "", into) .ok());
  EXPECT_EQ(plane.Requests("/v1/y").at(0).authorization, "");
  EXPECT_EQ(into, json({{"v", 1}}));  // an empty answer leaves the destination alone
}

TEST_F(ControlTest, FailuresAsUserTexts) {
  plane.Answer("POST", "/v1/bad", 400, R"({"message":"email and password are required","code":7})");
  plane.Answer("POST", "/v1/garbled", 500, "<html>");
  plane.Answer("POST", "/v1/notjson", 200, "{");
  EXPECT_EQ(call(*app, "POST", "/v1/bad", std::nullopt, "").error().Text(), "请填写邮箱和密码");
  EXPECT_EQ(call(*app, "POST", "/v1/garbled", std::nullopt, "").error().Text(), "请求失败，请稍后再试");
  json into;
  EXPECT_TRUE(call(*app, "POST", "/v1/notjson", std::nullopt, "", into));
  // A 401 without a token renews nothing.
  plane.Answer("POST", "/v1/auth", 401, R"({"message":"missing bearer"})");
  EXPECT_EQ(call(*app, "POST", "/v1/auth", std::nullopt, "").error().Text(), "登录已过期，请重新登录");
  EXPECT_EQ(plane.Count("/v1/auth/refresh") + plane.Count("/v1/auth/guest"), 0);
}

TEST_F(ControlTest, NoAnswerAndBadOrigin) {
  {
    std::lock_guard lock(app->mu);
    app->api = "http://127.0.0.1:1";
  }
  SignIn("t", "r", "login");
  EXPECT_EQ(call(*app, "GET", "/v1/me", std::nullopt, "t").error().Text(), "网络连不上，请稍后再试");
  {
    std::lock_guard lock(app->mu);
    app->api = "ftp://example.test";
  }
  const auto bad = call(*app, "GET", "/v1/me", std::nullopt, "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text(), "网络连不上，请稍后再试");
  EXPECT_EQ(app->currentToken(), "t");
}

TEST_F(ControlTest, AnswersAreCutAt64KiB) {
  const std::string fits = R"({"a":")" + std::string(65536 - 8, 'x') + R"("})";
  const std::string over = R"({"a":")" + std::string(65536, 'x') + R"("})";
  ASSERT_EQ(fits.size(), 65536u);
  plane.Answer("GET", "/v1/fits", 200, fits);
  plane.Answer("GET", "/v1/over", 200, over);
  json into;
  EXPECT_FALSE(call(*app, "GET", "/v1/fits", std::nullopt, "", into));
  EXPECT_TRUE(call(*app, "GET", "/v1/over", std::nullopt, "", into));
  EXPECT_EQ(call(*app, "GET", "/v1/over", std::nullopt, "")->size(), 65536u);
}

// Answers 401 to every token but "new".
void refuseOld(testing::FakeControlPlane& plane, std::atomic<int>& refused) {
  plane.On("GET", "/v1/x", [&refused](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer new") {
      res.set_content(R"({"ok":1})", "application/json");
      return;
    }
    ++refused;
    res.status = 401;
    res.set_content(R"({"message":"token expired"})", "application/json");
  });
}

TEST_F(ControlTest, ParallelRefusalsRenewOnce) {
  SignIn("old", "r1", "login");
  std::atomic<int> refused = 0;
  refuseOld(plane, refused);
  plane.On("POST", "/v1/auth/refresh", [&refused](const httplib::Request&, httplib::Response& res) {
    // Both requests meet their 401 before the renewal answers.
    for (int i = 0; i < 5000 && refused.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    res.set_content(R"({"access_token":"new"})", "application/json");
  });
  auto first = std::async(std::launch::async, [&] { return call(*app, "GET", "/v1/x", std::nullopt, "old"); });
  auto second = std::async(std::launch::async, [&] { return call(*app, "GET", "/v1/x", std::nullopt, "old"); });
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(plane.Count("/v1/auth/refresh"), 1);
  EXPECT_EQ(plane.Requests("/v1/auth/refresh").at(0).body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(plane.Requests("/v1/auth/refresh").at(0).authorization, "");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->token, "new");
  EXPECT_EQ(app->refresh, "r1");  // the answer had no refresh token
  EXPECT_EQ(app->kind, "login");
}

TEST_F(ControlTest, RefusedRefreshSignsOut) {
  SignIn("old", "r1", "login");
  {
    std::lock_guard lock(app->mu);
    app->email = "a@b.c";
    app->wantGuest = true;
    app->order = json{{"order_id", "o1"}};
    app->serverAccount = "{}";
  }
  plane.Answer("GET", "/v1/x", 401, R"({"message":"会话无效"})");
  plane.Answer("POST", "/v1/auth/refresh", 403, R"({"message":"refresh revoked"})");
  EXPECT_EQ(call(*app, "GET", "/v1/x", std::nullopt, "old").error().Text(), "会话无效");
  EXPECT_EQ(plane.Count("/v1/x"), 1);
  EXPECT_EQ(plane.Count("/v1/auth/guest"), 0);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->token, "");
  EXPECT_EQ(app->refresh, "");
  EXPECT_EQ(app->kind, "");
  EXPECT_EQ(app->email, "");
  EXPECT_FALSE(app->wantGuest);
  EXPECT_FALSE(app->order.has_value());
  EXPECT_EQ(app->serverAccount, "");
  EXPECT_EQ(app->note, "登录已过期，请重新登录");
}

TEST_F(ControlTest, GuestWhoseRefreshFailsGetsANewGuestToken) {
  SignIn("old", "r1", "guest");
  std::atomic<int> refused = 0;
  refuseOld(plane, refused);
  plane.Answer("POST", "/v1/auth/refresh", 401, R"({"message":"expired"})");
  plane.Answer("POST", "/v1/auth/guest", 200, R"({"access_token":"new","refresh_token":"r2","name":"访客"})");
  EXPECT_TRUE(call(*app, "GET", "/v1/x", std::nullopt, "old").ok());
  EXPECT_EQ(plane.Count("/v1/x"), 2);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->token, "new");
  EXPECT_EQ(app->refresh, "r2");
  EXPECT_EQ(app->email, "访客");
  EXPECT_EQ(app->kind, "guest");
}

TEST_F(ControlTest, GuestTokenNeedsAMachine) {
  profile = platform::assembleProfile("", "", "", "");
  EXPECT_EQ(guestToken(*app), "");
  EXPECT_EQ(plane.Count("/v1/auth/guest"), 0);

  profile = platform::assembleProfile("guid-1", "4c4c4544-0042-3010", "Box", "");
  plane.Answer("POST", "/v1/auth/guest", 200, R"({"access_token":"g1","refresh_token":"gr1","name":"guest-7"})");
  EXPECT_EQ(guestToken(*app), "g1");
  const auto seen = plane.Requests("/v1/auth/guest").at(0);
  EXPECT_EQ(seen.authorization, "");
  EXPECT_EQ(seen.body, std::string(R"({"machine_id":"guid-1","platform":")") + std::string(platform::Name()) +
                           R"(","signals":{"machine_guid":"guid-1","smbios":"4c4c4544-0042-3010"},)"
                           R"("traits":{"app":"desktop","model":"Box"}})");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->kind, "guest");
  EXPECT_EQ(app->email, "guest-7");
}

TEST_F(ControlTest, RefusedGuestStopsAsking) {
  {
    std::lock_guard lock(app->mu);
    app->wantGuest = true;
  }
  plane.Answer("POST", "/v1/auth/guest", 429, R"({"message":"请稍后再试"})");
  EXPECT_EQ(guestToken(*app), "");
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->note, "请稍后再试");
    EXPECT_TRUE(app->wantGuest);
  }
  plane.Answer("POST", "/v1/auth/guest", 403, R"({"message":"guest sessions are closed"})");
  EXPECT_EQ(guestToken(*app), "");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->note, "请求失败，请稍后再试");
  EXPECT_FALSE(app->wantGuest);
}

TEST_F(ControlTest, AdoptKeepsWhatTheAnswerLeavesOut) {
  SignIn("a", "r", "login");
  {
    std::lock_guard lock(app->mu);
    app->email = "a@b.c";
    app->note = "old note";
  }
  adopt(*app, "b", "", "", "login");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->token, "b");
  EXPECT_EQ(app->refresh, "r");
  EXPECT_EQ(app->email, "a@b.c");
  EXPECT_EQ(app->note, "");
}

// Every token the record takes on or drops reaches the client's reports at once: a guest
// session, a renewal, a sign-in and a refused renewal that ends the session.
TEST_F(ControlTest, EveryNewTokenReachesTheClient) {
  plane.Answer("POST", "/v1/auth/guest", 200, R"({"access_token":"g1","refresh_token":"gr1","name":"guest"})");
  ASSERT_EQ(guestToken(*app), "g1");
  plane.Answer("POST", "/v1/auth/refresh", 200, R"({"access_token":"g2","refresh_token":"gr2"})");
  ASSERT_EQ(renew(*app, "g1"), "g2");
  adopt(*app, "l1", "lr1", "a@b.c", "login");
  plane.Answer("POST", "/v1/auth/refresh", 401, R"({"message":"invalid token"})");
  ASSERT_EQ(renew(*app, "l1"), "");
  EXPECT_EQ(client->ReportTokens(), (std::vector<std::string>{"g1", "g2", "l1", ""}));
}

}  // namespace
}  // namespace brae::app
