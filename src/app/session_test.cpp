#include "app/session.h"

#include <regex>

#include "app/control.h"
#include "app/control_plane_test.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class SessionTest : public testing::ControlPlaneTest {
 protected:
  std::unique_ptr<App> Reloaded() {
    auto loaded = std::make_unique<App>(client, provisioning::Values{});
    loaded->sessionFile = app->sessionFile;
    loadSession(*loaded);
    return loaded;
  }
  void WriteSession(const std::string& text) {
    ASSERT_FALSE(base::WriteFileAtomic(app->sessionFile, text));
  }
  json Answer(void (*handler)(App&, const httplib::Request&, httplib::Response&), const std::string& body) {
    httplib::Request req;
    req.body = body;
    httplib::Response res;
    handler(*app, req, res);
    lastStatus = res.status;
    return base::DecodeJSON(res.body).value_or(json());
  }
  int lastStatus = 0;
};

TEST(DeviceID, IsAVersion4UUID) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = newDeviceID();
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, newDeviceID());
}

TEST_F(SessionTest, RoundTripKeepsTokensProtected) {
  {
    std::lock_guard lock(app->mu);
    app->email = "a@b.c";
    app->token = "access-secret";
    app->refresh = "refresh-secret";
    app->kind = "login";
    app->device = "dev-1";
    app->line = "jp-01";
    app->resume = true;
  }
  saveSession(*app);
  const std::string text = base::ReadFile(app->sessionFile).value();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  const json saved = base::DecodeJSON(text).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "email", "kind", "line", "refresh", "resume", "token"}));
  EXPECT_TRUE(base::Base64Decode(saved["token"].get<std::string>()).has_value());
  EXPECT_EQ(text.substr(0, 9), R"({"email":)");
#ifndef _WIN32
  EXPECT_EQ(fs::status(app->sessionFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(app->sessionFile.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  const auto loaded = Reloaded();
  EXPECT_EQ(loaded->email, "a@b.c");
  EXPECT_EQ(loaded->token, "access-secret");
  EXPECT_EQ(loaded->refresh, "refresh-secret");
  EXPECT_EQ(loaded->kind, "login");
  EXPECT_EQ(loaded->device, "dev-1");
  EXPECT_EQ(loaded->line, "jp-01");
  EXPECT_TRUE(loaded->resume);
}

TEST_F(SessionTest, EmptyMembersAreLeftOut) {
  {
    std::lock_guard lock(app->mu);
    app->device = "dev-1";
  }
  saveSession(*app);
  EXPECT_EQ(base::ReadFile(app->sessionFile).value(), R"({"email":"","token":"","device":"dev-1"})");
}

TEST_F(SessionTest, TokensThatDoNotUnprotectAreTakenAsTheyAre) {
  // "YWJj" is base64 but sealed by nobody; "plain-1" is no base64 at all.
  WriteSession(R"({"email":"someone","token":"YWJj","refresh":"plain-1","device":"dev-1"})");
  auto loaded = Reloaded();
  EXPECT_EQ(loaded->token, "YWJj");
  EXPECT_EQ(loaded->refresh, "plain-1");
  EXPECT_EQ(loaded->kind, "guest");  // no "@" in the name

  WriteSession(R"({"email":"a@b.c","token":"t","device":"dev-1"})");
  EXPECT_EQ(Reloaded()->kind, "login");
  WriteSession(R"({"email":"a@b.c","token":"","device":"dev-1"})");
  EXPECT_EQ(Reloaded()->kind, "");
}

TEST_F(SessionTest, UnusableFileGivesOnlyANewDevice) {
  for (const char* text : {"not json", R"({"email":"a@b.c","token":"t","kind":"login"})", R"({"device":5})"}) {
    WriteSession(text);
    const auto loaded = Reloaded();
    EXPECT_EQ(loaded->token, "") << text;
    EXPECT_EQ(loaded->email, "") << text;
    EXPECT_EQ(loaded->device.size(), 36u) << text;
  }
  fs::remove(app->sessionFile);
  EXPECT_EQ(Reloaded()->device.size(), 36u);
}

TEST_F(SessionTest, SignInChecksItsInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "请填写邮箱和密码"},
      {R"({"email":1})", "请填写邮箱和密码"},
      {R"({"email":"a@b.c","password":"1234567"})", "请填写邮箱，密码至少 8 位"},
      {R"({"email":"ab.c","password":"12345678"})", "请填写邮箱，密码至少 8 位"},
      {"null", "请填写邮箱，密码至少 8 位"},
  };
  for (const auto& [body, want] : cases) {
    const json answer = Answer(session, body);
    EXPECT_EQ(lastStatus, 400) << body;
    EXPECT_EQ(answer, json({{"code", "error"}, {"message", want}})) << body;
  }
  EXPECT_EQ(plane.Count("/v1/auth/login"), 0);
}

TEST_F(SessionTest, SignInTakesTheSession) {
  plane.Answer("POST", "/v1/auth/login", 200, R"({"access_token":"a1","refresh_token":"r1","name":"x"})");
  plane.Answer("POST", "/v1/devices", 200, "");
  plane.Answer("GET", "/v1/me", 200, R"({"plan":"pro"})");
  {
    std::lock_guard lock(app->mu);
    app->device = "dev-1";
    app->order = json::object();
  }
  // Three Chinese characters are nine bytes: long enough.
  const json answer = Answer(session, R"({"email":"  a@b.c  ","password":"密码长"})");
  EXPECT_EQ(answer, json({{"ok", true}}));
  EXPECT_EQ(plane.Requests("/v1/auth/login").at(0).body, R"({"email":"a@b.c","password":"密码长"})");
  const auto device = plane.Requests("/v1/devices").at(0);
  EXPECT_EQ(device.authorization, "Bearer a1");
  EXPECT_EQ(device.body, std::string(R"({"app_version":"desktop","id":"dev-1","platform":")") +
                             std::string(platform::Name()) + R"("})");
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->token, "a1");
    EXPECT_EQ(app->refresh, "r1");
    EXPECT_EQ(app->email, "a@b.c");
    EXPECT_EQ(app->kind, "login");
    EXPECT_FALSE(app->order.has_value());
    EXPECT_EQ(app->serverAccount, R"({"plan":"pro"})");
  }
  EXPECT_EQ(Reloaded()->token, "a1");
}

TEST_F(SessionTest, FailedDeviceRegistrationTakesNoSession) {
  plane.Answer("POST", "/v1/auth/register", 200, R"({"access_token":"a1","refresh_token":"r1"})");
  plane.Answer("POST", "/v1/devices", 403, R"({"message":"设备数量已达上限"})");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const json answer = Answer(session, R"({"email":"a@b.c","password":"12345678","register":true})");
    EXPECT_EQ(answer["message"], "设备数量已达上限");
    EXPECT_EQ(plane.Count("/v1/auth/register"), attempt);
  }
  EXPECT_EQ(app->currentToken(), "");
  EXPECT_FALSE(fs::exists(app->sessionFile));
}

TEST_F(SessionTest, LogoutClearsResumeAndFetchesAGuestFirst) {
  SignIn("a1", "r1", "login");
  {
    std::lock_guard lock(app->mu);
    app->email = "a@b.c";
    app->resume = true;
    app->note = "something";
  }
  plane.Answer("POST", "/v1/auth/guest", 200, R"({"access_token":"g1","name":"访客"})");
  plane.Answer("GET", "/v1/me", 200, R"({"guest":true})");
  EXPECT_EQ(Answer(logout, ""), json({{"ok", true}}));
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(app->resume);
  EXPECT_EQ(app->token, "g1");
  EXPECT_EQ(app->refresh, "");
  EXPECT_EQ(app->kind, "guest");
  EXPECT_EQ(app->email, "访客");
  EXPECT_TRUE(app->wantGuest);
  EXPECT_EQ(app->serverAccount, R"({"guest":true})");
  EXPECT_EQ(plane.Count("/v1/auth/logout"), 0);
}

TEST_F(SessionTest, RevokeDevice) {
  SignIn("a1", "r1", "login");
  for (const char* body : {"", R"({"id":""})", R"({"id":7})"}) {
    EXPECT_EQ(Answer(revokeDevice, body)["message"], "没有这台设备") << body;
  }
  plane.Answer("POST", "/v1/devices/revoke", 404, R"({"message":"no such device"})");
  EXPECT_EQ(Answer(revokeDevice, R"({"id":"d2"})")["message"], "请求失败，请稍后再试");
  plane.Answer("POST", "/v1/devices/revoke", 200, "");
  plane.Answer("GET", "/v1/me", 200, R"({"devices":[]})");
  EXPECT_EQ(Answer(revokeDevice, R"({"id":"d2"})"), json({{"ok", true}}));
  const auto seen = plane.Requests("/v1/devices/revoke").back();
  EXPECT_EQ(seen.body, R"({"id":"d2"})");
  EXPECT_EQ(seen.authorization, "Bearer a1");
  EXPECT_EQ(plane.Count("/v1/me"), 1);
}

TEST_F(SessionTest, DisabledAccountFoundByTheDeviceReportSignsOut) {
  reportDevice(*app);  // no token: nothing to report
  EXPECT_EQ(plane.Count("/v1/auth/device"), 0);

  SignIn("a1", "", "login");
  plane.Answer("POST", "/v1/auth/device", 403, R"({"message":"account is not active"})");
  reportDevice(*app);
  const auto seen = plane.Requests("/v1/auth/device").at(0);
  EXPECT_EQ(seen.authorization, "Bearer a1");
  EXPECT_EQ(seen.body.find(R"({"machine_id":"guid-1",)"), 0u) << seen.body;
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->token, "");
  EXPECT_EQ(app->note, "这个账号已停用");
}

TEST_F(SessionTest, KeeperRefreshesEveryFiveMinutesAndRetriesTheGuest) {
  plane.Answer("GET", "/v1/me", 200, "{}");
  SignIn("a1", "", "login");
  SessionKeeper keeper(*app);
  for (int tick = 1; tick < 15; ++tick) {
    Advance(20s);
    keeper.Tick();
  }
  EXPECT_EQ(plane.Count("/v1/me"), 0);  // 280 s
  Advance(20s);
  keeper.Tick();
  EXPECT_EQ(plane.Count("/v1/me"), 1);  // 300 s
  Advance(20s);
  keeper.Tick();
  EXPECT_EQ(plane.Count("/v1/me"), 1);

  SignIn("", "", "");
  keeper.Tick();  // no token and no guest wanted: nothing
  EXPECT_EQ(plane.Count("/v1/auth/guest"), 0);
  {
    std::lock_guard lock(app->mu);
    app->wantGuest = true;
  }
  plane.Answer("POST", "/v1/auth/guest", 200, R"({"access_token":"g1"})");
  keeper.Tick();
  EXPECT_EQ(plane.Count("/v1/auth/guest"), 1);
  EXPECT_EQ(app->currentToken(), "g1");
  EXPECT_EQ(plane.Count("/v1/me"), 2);  // the new guest's account
}

}  // namespace
}  // namespace brae::app
