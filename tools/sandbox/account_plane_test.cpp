// The shell's sign-in, devices and billing against the sandbox control plane: the shapes each
// side reads agree.

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/account.h"
#include "app/app.h"
#include "app/control.h"
#include "app/fake_client_test.h"
#include "app/session.h"
#include "base/json.h"
#include "control_plane.h"

namespace brae::sandbox {
namespace {

using namespace std::chrono_literals;

class AccountPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plane_.Mount(server_);
    const int port = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    app_.api = "http://127.0.0.1:" + std::to_string(port);
    app_.machine = [] { return platform::assembleProfile("sandbox-machine", "", "", ""); };
    app_.openPage = [](const std::string&) {};
    app::loadSession(app_);  // no session file: a fresh device id
  }
  void TearDown() override { server_.stop(); }

  nlohmann::json Account() {
    std::lock_guard lock(app_.mu);
    return base::DecodeJSON(app_.serverAccount).value_or(nlohmann::json());
  }
  httplib::Response Post(void (*handler)(app::App&, const httplib::Request&, httplib::Response&),
                         const std::string& body) {
    httplib::Request req;
    req.body = body;
    httplib::Response res;
    handler(app_, req, res);
    return res;
  }

  ControlPlane plane_{{}, "http://sandbox.invalid", [] { return std::chrono::system_clock::now(); }};
  httplib::Server server_;
  std::jthread serving_;
  app::App app_{std::make_shared<app::testing::FakeClient>(), provisioning::Values{}};
};

TEST_F(AccountPlaneTest, GuestThenRegisteredAccountThenPayment) {
  app::signInMachine(app_);
  const std::string guest = app_.currentToken();
  ASSERT_FALSE(guest.empty());
  EXPECT_EQ(Account()["guest"], true);
  EXPECT_NE(app::renew(app_, guest), guest);  // the refresh token works

  auto res = Post(app::session, R"({"email":"a@b.c","password":"12345678","register":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Account()["email"], "a@b.c");
  ASSERT_EQ(Account()["devices"].size(), 1u);
  {
    std::lock_guard lock(app_.mu);
    EXPECT_EQ(app_.kind, "login");
  }

  res = Post(app::revokeDevice, R"({"id":")" + Account()["devices"][0]["id"].get<std::string>() + R"("})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Account()["devices"].empty());

  res = Post(app::checkout, R"({"channel":"","plan":"std-month"})");
  ASSERT_EQ(res.status, 200) << res.body;
  res = Post(app::confirm, R"({"txid":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Account()["plan"], "std-month");
}

}  // namespace
}  // namespace brae::sandbox
