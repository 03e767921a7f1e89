#include "app/account.h"

#include <condition_variable>
#include <thread>

#include "app/control_plane_test.h"
#include "base/json.h"

namespace brae::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Handler = void (*)(App&, const httplib::Request&, httplib::Response&);

class AccountTest : public testing::ControlPlaneTest {
 protected:
  httplib::Response Respond(Handler handler, const std::string& body) {
    httplib::Request req;
    req.body = body;
    httplib::Response res;
    handler(*app, req, res);
    return res;
  }
  json Answer(Handler handler, const std::string& body) {
    return base::DecodeJSON(Respond(handler, body).body).value_or(json("undecodable"));
  }
  static json Error(const std::string& message) { return json{{"code", "error"}, {"message", message}}; }
};

TEST_F(AccountTest, RelayInputChecks) {
  SignIn("t", "", "guest");
  const struct {
    Handler handler;
    const char* body;
    const char* message;
  } cases[] = {
      {bind, "", "请填写邮箱和密码"},
      {bind, R"({"email":"a@b.c","password":12345678})", "请填写邮箱和密码"},
      {bind, R"({"email":" ab.c ","password":"12345678"})", "请填写邮箱，密码至少 8 位"},
      {bind, R"({"email":"a@b.c","password":"1234567"})", "请填写邮箱，密码至少 8 位"},
      {emailCode, "[]", "请先填写邮箱"},
      {emailCode, R"({"email":"abc"})", "请先填写邮箱"},
      {acceptInvite, "x", "请填写邀请码"},
      {acceptInvite, R"({"code":"   "})", "请填写邀请码"},
      {withdraw, "", "请填写收款地址"},
      {withdraw, R"({"address":"  1234567  "})", "请填写收款地址"},
      {syncPay, "", "还没有订单，请先选择套餐并支付"},
      {syncPay, R"({"order_id":""})", "还没有订单，请先选择套餐并支付"},
      {confirm, "", "无法读取交易"},
      {confirm, R"({"txid":"   "})", "请填写交易哈希"},
      {confirm, R"({"txid":"0xabc"})", "请先获取收款地址"},
  };
  for (const auto& c : cases) {
    const auto res = Respond(c.handler, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(base::DecodeJSON(res.body).value_or(json()), Error(c.message)) << c.body;
  }
  SignIn("", "", "");
  EXPECT_EQ(Answer(checkout, R"({"channel":"alipay","plan":"m1"})"), Error("请先登录"));
  // None of them reached the control plane.
  EXPECT_EQ(plane.Count("/v1/me"), 0);
}

TEST_F(AccountTest, RelaysSendTrimmedValuesAndRefreshTheAccount) {
  SignIn("t", "", "guest");
  plane.Answer("POST", "/v1/auth/email/code", 200, R"({"sent":true})");
  plane.Answer("POST", "/v1/referral/accept", 200, "null");
  plane.Answer("POST", "/v1/referral/redeem", 200, "");
  plane.Answer("POST", "/v1/referral/withdraw", 400, R"({"message":"余额不足"})");
  plane.Answer("GET", "/v1/me", 200, R"({"rebate_cents":5})");

  EXPECT_EQ(Answer(emailCode, R"({"email":" a@b.c "})"), json({{"sent", true}}));
  EXPECT_EQ(plane.Requests("/v1/auth/email/code").at(0).body, R"({"email":"a@b.c"})");
  EXPECT_EQ(plane.Requests("/v1/auth/email/code").at(0).authorization, "Bearer t");
  EXPECT_EQ(Answer(acceptInvite, R"({"code":" INV1 "})"), json({{"ok", true}}));
  EXPECT_EQ(plane.Requests("/v1/referral/accept").at(0).body, R"({"code":"INV1"})");
  EXPECT_EQ(Answer(redeem, "garbage"), json({{"ok", true}}));
  EXPECT_EQ(plane.Requests("/v1/referral/redeem").at(0).body, "{}");
  EXPECT_EQ(Answer(withdraw, R"({"address":" TXYZ12345 "})"), Error("余额不足"));
  EXPECT_EQ(plane.Requests("/v1/referral/withdraw").at(0).body, R"({"address":"TXYZ12345"})");
  EXPECT_EQ(plane.Count("/v1/me"), 3);  // after each success
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->serverAccount, R"({"rebate_cents":5})");
}

TEST_F(AccountTest, BindKeepsTheKind) {
  SignIn("t", "", "guest");
  plane.Answer("POST", "/v1/auth/profile", 200, "");
  plane.Answer("GET", "/v1/me", 200, "{}");
  const auto res = Respond(bind, R"({"email":" a@b.c ","password":"12345678","code":" 123456 "})");
  EXPECT_EQ(res.body, "null\n");
  EXPECT_EQ(plane.Requests("/v1/auth/profile").at(0).body, R"({"email":"a@b.c","password":"12345678","code":"123456"})");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->email, "a@b.c");
  EXPECT_EQ(app->kind, "guest");
}

TEST_F(AccountTest, OfferPassesTheAnswerThrough) {
  const std::string offer_text = R"({ "plans" : [ {"id":"m1","cents":990} ] })";
  plane.Answer("GET", "/v1/billing/offer", 200, offer_text);
  SignIn("t", "", "guest");
  const auto res = Respond(offer, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, offer_text);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(plane.Requests("/v1/billing/offer").at(0).authorization, "");
}

TEST_F(AccountTest, CheckoutKeepsTheOrderAndOpensOnlyWebPages) {
  SignIn("t", "", "login");
  plane.Answer("POST", "/v1/billing/checkout", 200, R"({"order_id":"o1"})");
  EXPECT_EQ(Answer(checkout, R"({"channel":"alipay","plan":"m1"})"), json({{"order_id", "o1"}}));
  EXPECT_EQ(plane.Requests("/v1/billing/checkout").at(0).body, R"({"channel":"alipay","plan":"m1"})");
  EXPECT_TRUE(opened.empty());
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->order, json({{"order_id", "o1"}}));
  }

  // USDT without an address: refused, the old order stays.
  plane.Answer("POST", "/v1/billing/checkout", 200, R"({"order_id":"o2","address":7})");
  EXPECT_EQ(Answer(checkout, R"({"plan":"m1"})"), Error("收款地址还没配置，暂时不能用 USDT 付款"));
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->order, json({{"order_id", "o1"}}));
  }

  plane.Answer("POST", "/v1/billing/checkout", 200, R"({"order_id":"o3","pay_url":"https://pay.example/o3"})");
  EXPECT_EQ(Answer(checkout, R"({"channel":"wechat","plan":"m1"})")["order_id"], "o3");
  plane.Answer("POST", "/v1/billing/checkout", 200, R"({"order_id":"o4","pay_url":"file:///etc/passwd"})");
  EXPECT_EQ(Answer(checkout, R"({"channel":"wechat","plan":"m1"})")["order_id"], "o4");
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example/o3"});
}

TEST_F(AccountTest, SyncAndConfirmFallBackToTheKeptOrder) {
  SignIn("t", "", "login");
  {
    std::lock_guard lock(app->mu);
    app->order = json{{"order_id", "kept"}};
  }
  plane.Answer("POST", "/v1/billing/sync", 200, R"({"paid":false})");
  plane.Answer("POST", "/v1/billing/confirm", 200, R"({"paid":true})");
  plane.Answer("GET", "/v1/me", 200, "{}");
  EXPECT_EQ(Answer(syncPay, ""), json({{"paid", false}}));
  EXPECT_EQ(Answer(syncPay, R"({"order_id":"asked"})"), json({{"paid", false}}));
  EXPECT_EQ(Answer(confirm, R"({"txid":" 0xabc "})"), json({{"paid", true}}));
  EXPECT_EQ(Answer(confirm, R"({"order_id":"other","txid":"0xdef"})"), json({{"paid", true}}));
  const auto synced = plane.Requests("/v1/billing/sync");
  EXPECT_EQ(synced.at(0).body, R"({"order_id":"kept"})");
  EXPECT_EQ(synced.at(1).body, R"({"order_id":"asked"})");
  const auto confirmed = plane.Requests("/v1/billing/confirm");
  EXPECT_EQ(confirmed.at(0).body, R"({"order_id":"kept","txid":"0xabc"})");
  EXPECT_EQ(confirmed.at(1).body, R"({"order_id":"other","txid":"0xdef"})");
  EXPECT_EQ(confirmed.at(1).authorization, "Bearer t");
}

TEST_F(AccountTest, QRCodeDrawsTheModules) {
  httplib::Request req;
  httplib::Response res;
  qrCode(*app, req, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "text\n");

  req.params.emplace("text", std::string(513, 'a'));
  res = {};
  qrCode(*app, req, res);
  EXPECT_EQ(res.status, 400);

  req.params.clear();
  req.params.emplace("text", "https://example.test/pay?o=1");
  req.params.emplace("text", "ignored");
  res = {};
  qrCode(*app, req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  // 28 bytes at level M need version 3: 29 modules and the quiet zone.
  const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 33 33" shape-rendering="crispEdges">)"
                           R"(<rect width="33" height="33" fill="#fff"/><path fill="#000" d="M2 2h1v1h-1zM3 2h1v1h-1z)";
  EXPECT_EQ(res.body.substr(0, head.size()), head);
  EXPECT_TRUE(res.body.ends_with(R"(h1v1h-1z"/></svg>)"));
  EXPECT_EQ(qrSVG("https://example.test/pay?o=1"), res.body);
  EXPECT_EQ(qrSVG(std::string(512, 'a')).empty(), false);
}

TEST(QR, OneSquarePerDarkModule) {
  const std::string svg = qrSVG("A");
  // Version 1: 21 modules; each finder pattern has 33 dark modules of its own.
  EXPECT_NE(svg.find(R"(viewBox="0 0 25 25")"), std::string::npos);
  std::size_t squares = 0;
  for (std::size_t at = svg.find("h1v1h-1z"); at != std::string::npos; at = svg.find("h1v1h-1z", at + 1)) ++squares;
  EXPECT_GT(squares, 3u * 33u);
  EXPECT_LT(squares, 21u * 21u);
  EXPECT_NE(svg.find("M8 8h1v1h-1z"), std::string::npos);   // inside the top-left finder
  EXPECT_EQ(svg.find("M9 2h1v1h-1z"), std::string::npos);   // the separator is light
}

TEST(OpenablePage, OnlyWebPages) {
  EXPECT_TRUE(openablePage("https://pay.example/x?y=1"));
  EXPECT_TRUE(openablePage("http://127.0.0.1:8080/"));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ms-settings:", "https://", "calc.exe", ""}) {
    EXPECT_FALSE(openablePage(url)) << url;
  }
}

TEST(MergedAccount, ServerKeysOverTheClientView) {
  const json merged = mergedAccount(R"({"signed_in":true,"used_bytes":5,"blocked":false})",
                                    R"({"used_bytes":9,"plan":"pro","secret":"x"})");
  EXPECT_EQ(merged, json({{"signed_in", true}, {"used_bytes", 9}, {"blocked", false}, {"plan", "pro"}}));
  EXPECT_FALSE(merged.contains("guest"));
  EXPECT_EQ(mergedAccount("nope", "[]"), json::object());
}

// Answers fit in 64 KiB, yet nested 32,760 deep they would overflow a thread's stack in any
// code that copies or re-encodes them recursively.
TEST_F(AccountTest, DeeplyNestedAnswersAreRefused) {
  const std::string deep = R"({"plan":)" + std::string(32'760, '[') + std::string(32'760, ']') + "}";
  ASSERT_LT(deep.size(), 64u * 1024);
  SignIn("t", "", "guest");
  plane.Answer("POST", "/v1/auth/email/code", 200, deep);
  plane.Answer("GET", "/v1/me", 200, deep);

  std::string answer;
  std::thread([&] { answer = Respond(emailCode, R"({"email":"a@b.c"})").body; }).join();
  EXPECT_EQ(base::DecodeJSON(answer).value_or(json()), Error("json: nested deeper than 32 levels"));

  const std::string client_view = R"({"signed_in":true})";
  json merged;
  std::thread([&] { merged = mergedAccount(client_view, deep); }).join();
  EXPECT_EQ(merged, json({{"signed_in", true}}));
}

TEST_F(AccountTest, StaleViewIsRefreshedOnceInTheBackground) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  plane.On("GET", "/v1/me", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content(R"({"plan":"pro"})", "application/json");
  });
  refreshIfStale(*app);  // no token: never stale
  SignIn("t", "", "guest");
  for (int poll = 0; poll < 5; ++poll) {
    refreshIfStale(*app);
    Advance(16s);
  }
  ASSERT_TRUE(plane.WaitFor("/v1/me", 1));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 10000 && app->refreshing.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(app->refreshing.load());
  EXPECT_EQ(plane.Count("/v1/me"), 1);

  // Fresh now: polls 5 s apart start nothing; one 16 s after the fetch does.
  const Clock::time_point fetched = app->now();
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->accountAt, fetched);
  }
  Advance(5s);
  refreshIfStale(*app);
  Advance(5s);
  refreshIfStale(*app);
  EXPECT_FALSE(app->refreshing.load());
  Advance(6s);
  refreshIfStale(*app);
  ASSERT_TRUE(plane.WaitFor("/v1/me", 2));
  // The handler uses this frame: let it finish before the frame goes.
  for (int i = 0; i < 10000 && app->refreshing.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(app->refreshing.load());
}

}  // namespace
}  // namespace brae::app
