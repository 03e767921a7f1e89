#include "app/account.h"

#include <httplib.h>
#include <qrencode.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/control.h"
#include "app/respond.h"
#include "app/session.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace brae::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kAccountMaxAge = std::chrono::seconds(15);
constexpr std::size_t kShortestPassword = 8;
constexpr std::size_t kShortestAddress = 8;
constexpr std::size_t kLongestQRText = 512;
constexpr int kQuietZone = 2;

constexpr std::array<std::string_view, 18> kAccountKeys{
    "subscription", "blocked",  "period_end", "used_bytes",   "quota_bytes",  "over_quota",
    "throttle_mbps", "choose_line", "plan",   "devices",      "name",         "guest",
    "email",        "invite_code", "invited", "rebate_cents", "email_verify", "email_bonus"};

std::string trimmed(const std::string& text) { return std::string(base::TrimSpace(text)); }

// Reads text members of a request body; false when the body does not decode.
bool readTexts(const httplib::Request& req, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  const auto body = decodeBody(req.body);
  if (!body) return false;
  base::FieldReader reader(*body);
  for (const auto& [name, field] : fields) reader.Text(name, *field);
  return !reader.error();
}

// `call` POST decoding an object: null stands for an empty answer; anything else but an
// object is a decoding error.
base::Error callObject(App& app, std::string_view method, std::string_view path, const Body& body,
                       const std::string& token, json& into) {
  into = nullptr;
  if (auto err = call(app, method, path, body, token, into)) return err;
  if (!into.is_null() && !into.is_object()) {
    const std::string type = into.type_name();
    into = nullptr;
    return base::Error("json: cannot decode " + type + " into an object");
  }
  return {};
}

// Relays a checked request with the current token and hands the answer back.
void relay(App& app, httplib::Response& res, std::string_view path, const ordered_json& body) {
  json answer;
  if (auto err = callObject(app, "POST", path, body, app.currentToken(), answer)) {
    return writeCode(res, "error", err.Text());
  }
  refreshAccount(app);
  if (answer.is_null()) return writeOK(res);
  writeJSON(res, answer);
}

std::string stringOf(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The kept order's id and the token, read together.
std::pair<std::string, std::string> keptOrder(const App& app) {
  std::lock_guard lock(app.mu);
  return {app.order ? stringOf(*app.order, "order_id") : std::string(), app.token};
}

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

json mergedAccount(std::string_view client_account, std::string_view server_account) {
  json merged = base::DecodeJSONObject(client_account).value_or(json::object());
  const auto server = base::DecodeJSONObject(server_account);
  if (!server) return merged;
  for (const auto key : kAccountKeys) {
    if (const auto found = server->find(key); found != server->end()) merged[std::string(key)] = *found;
  }
  return merged;
}

void refreshAccount(App& app) {
  const std::string token = app.currentToken();
  if (token.empty()) return;
  auto answer = call(app, "GET", "/v1/me", std::nullopt, token);
  if (!answer.ok()) return;
  const auto fetched = app.now();
  std::lock_guard lock(app.mu);
  app.serverAccount = std::move(*answer);
  app.accountAt = fetched;
}

void refreshIfStale(App& app) {
  bool stale = false;
  {
    std::lock_guard lock(app.mu);
    stale = !app.token.empty() && app.now() - app.accountAt > kAccountMaxAge;
  }
  bool expected = false;
  if (!stale || !app.refreshing.compare_exchange_strong(expected, true)) return;
  app.startTask([&app](const base::Context&) {
    refreshAccount(app);
    app.refreshing.store(false);
  }, "account");
  // A record that is shutting down runs no more tasks; the flag must not stay set.
  if (app.lifetime().Done()) app.refreshing.store(false);
}

void bind(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string email, password, code;
  if (!readTexts(req, {{"email", &email}, {"password", &password}, {"code", &code}})) {
    return writeCode(res, "error", "请填写邮箱和密码");
  }
  email = trimmed(email);
  if (email.find('@') == std::string::npos || password.size() < kShortestPassword) {
    return writeCode(res, "error", "请填写邮箱，密码至少 8 位");
  }
  json answer;
  const ordered_json body{{"email", email}, {"password", password}, {"code", trimmed(code)}};
  if (auto err = callObject(app, "POST", "/v1/auth/profile", body, app.currentToken(), answer)) {
    return writeCode(res, "error", err.Text());
  }
  {
    std::lock_guard lock(app.mu);
    app.email = email;
  }
  saveSession(app);
  refreshAccount(app);
  writeJSON(res, answer);
}

void emailCode(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string email;
  if (!readTexts(req, {{"email", &email}}) || email.find('@') == std::string::npos) {
    return writeCode(res, "error", "请先填写邮箱");
  }
  relay(app, res, "/v1/auth/email/code", ordered_json{{"email", trimmed(email)}});
}

void acceptInvite(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string code;
  if (!readTexts(req, {{"code", &code}}) || trimmed(code).empty()) {
    return writeCode(res, "error", "请填写邀请码");
  }
  relay(app, res, "/v1/referral/accept", ordered_json{{"code", trimmed(code)}});
}

void redeem(App& app, const httplib::Request& /*req*/, httplib::Response& res) {
  relay(app, res, "/v1/referral/redeem", ordered_json::object());
}

void withdraw(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string address;
  if (!readTexts(req, {{"address", &address}}) || trimmed(address).size() < kShortestAddress) {
    return writeCode(res, "error", "请填写收款地址");
  }
  relay(app, res, "/v1/referral/withdraw", ordered_json{{"address", trimmed(address)}});
}

void offer(App& app, const httplib::Request& /*req*/, httplib::Response& res) {
  const auto answer = call(app, "GET", "/v1/billing/offer", std::nullopt, "");
  if (!answer.ok()) return writeCode(res, "error", answer.error().Text());
  res.status = 200;
  res.set_content(*answer, "application/json");
}

void checkout(App& app, const httplib::Request& req, httplib::Response& res) {
  const std::string token = app.currentToken();
  if (token.empty()) return writeCode(res, "error", "请先登录");
  std::string channel, plan;
  if (!readTexts(req, {{"channel", &channel}, {"plan", &plan}})) {
    channel.clear();
    plan.clear();
  }
  json answer;
  const ordered_json body{{"channel", channel}, {"plan", plan}};
  if (auto err = callObject(app, "POST", "/v1/billing/checkout", body, token, answer)) {
    return writeCode(res, "error", err.Text());
  }
  const std::string pay_url = stringOf(answer, "pay_url");
  if (pay_url.empty() && stringOf(answer, "address").empty() && channel.empty()) {
    return writeCode(res, "error", "收款地址还没配置，暂时不能用 USDT 付款");
  }
  {
    std::lock_guard lock(app.mu);
    app.order = answer.is_null() ? std::nullopt : std::optional<json>(answer);
  }
  if (!pay_url.empty() && openablePage(pay_url) && app.openPage) app.openPage(pay_url);
  writeJSON(res, answer);
}

void syncPay(App& app, const httplib::Request& req, httplib::Response& res) {
  auto [order_id, token] = keptOrder(app);
  std::string asked;
  if (readTexts(req, {{"order_id", &asked}}) && !asked.empty()) order_id = asked;
  if (order_id.empty()) return writeCode(res, "error", "还没有订单，请先选择套餐并支付");
  json answer;
  if (auto err = callObject(app, "POST", "/v1/billing/sync", ordered_json{{"order_id", order_id}}, token, answer)) {
    return writeCode(res, "error", err.Text());
  }
  refreshAccount(app);
  writeJSON(res, answer);
}

void confirm(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string order_id, txid;
  if (!readTexts(req, {{"order_id", &order_id}, {"txid", &txid}})) return writeCode(res, "error", "无法读取交易");
  auto [kept, token] = keptOrder(app);
  if (order_id.empty()) order_id = kept;
  txid = trimmed(txid);
  if (txid.empty()) return writeCode(res, "error", "请填写交易哈希");
  if (order_id.empty()) return writeCode(res, "error", "请先获取收款地址");
  json answer;
  const ordered_json body{{"order_id", order_id}, {"txid", txid}};
  if (auto err = callObject(app, "POST", "/v1/billing/confirm", body, token, answer)) {
    return writeCode(res, "error", err.Text());
  }
  refreshAccount(app);
  writeJSON(res, answer);
}

void qrCode(App& /*app*/, const httplib::Request& req, httplib::Response& res) {
  const std::string text = req.get_param_value("text");
  if (text.empty() || text.size() > kLongestQRText) return plainError(res, 400, "text");
  const std::string svg = qrSVG(text);
  if (svg.empty()) return plainError(res, 400, "text");
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(svg, "image/svg+xml");
}

std::string qrSVG(const std::string& text) {
  // The encoder takes a C string: a text with a NUL in it cannot be encoded whole.
  if (text.empty() || text.find('\0') != std::string::npos) return {};
  const std::unique_ptr<QRcode, QRFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return {};
  const int n = code->width;
  const int size = n + 2 * kQuietZone;
  std::string svg = base::Sprintf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" shape-rendering="crispEdges">)", size, size);
  svg += base::Sprintf(R"(<rect width="%d" height="%d" fill="#fff"/><path fill="#000" d=")", size, size);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if ((code->data[y * n + x] & 1) != 0) svg += base::Sprintf("M%d %dh1v1h-1z", x + kQuietZone, y + kQuietZone);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

bool openablePage(const std::string& url) {
  const auto parsed = base::ParseURL(url);
  return parsed.ok() && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->Hostname().empty();
}

}  // namespace brae::app
