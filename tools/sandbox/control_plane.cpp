#include "control_plane.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "engine/node_json.h"
#include "policy/policy.h"
#include "telemetry/telemetry.h"

namespace brae::sandbox {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::system_clock;

constexpr std::int64_t kGuestQuotaBytes = 2LL << 30;
constexpr std::int64_t kMemberQuotaBytes = 200LL << 30;
constexpr auto kGuestTrial = std::chrono::hours(24);
constexpr auto kDay = std::chrono::hours(24);

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // The sandbox cannot hand out guessable tokens; stopping is better than pretending.
    std::abort();
  }
  return base::HexEncode(raw);
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string rfc3339(system_clock::time_point at) {
  const std::time_t seconds = system_clock::to_time_t(at);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::EncodeJSON(body), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view message) {
  answer(res, status, Json{{"message", message}});
}

// The request body as an object; an empty body is an empty object.
std::optional<nlohmann::json> bodyObject(const httplib::Request& req) {
  if (base::TrimSpace(req.body).empty()) return nlohmann::json::object();
  return base::DecodeJSONObject(req.body);
}

std::string textMember(const nlohmann::json& object, std::string_view name) {
  return std::string(base::TrimSpace(base::StringMember(object, name)));
}

std::string bearer(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return header.starts_with(kPrefix) ? header.substr(kPrefix.size()) : std::string();
}

}  // namespace

ControlPlane::ControlPlane(std::vector<SandboxNode> nodes, std::string public_base, Clock now,
                           std::string policy_seed)
    : plans_({{"std-month", "标准月付", 990, 30, "69"},
              {"std-year", "标准年付", 8900, 365, "619"},
              {"pro-month", "高级月付", 1490, 30, "99"},
              {"pro-year", "高级年付", 12900, 365, "899"}}),
      now_(std::move(now)),
      policy_seed_(std::move(policy_seed)),
      public_base_(std::move(public_base)),
      nodes_(std::move(nodes)) {}

void ControlPlane::SetPublicBase(std::string base) {
  const std::lock_guard lock(mu_);
  public_base_ = std::move(base);
}

void ControlPlane::AddNode(SandboxNode node) {
  const std::lock_guard lock(mu_);
  const auto same = std::find_if(nodes_.begin(), nodes_.end(),
                                 [&](const SandboxNode& held) { return held.spec.id == node.spec.id; });
  if (same != nodes_.end()) {
    *same = std::move(node);
  } else {
    nodes_.push_back(std::move(node));
  }
}

void ControlPlane::SetQuota(std::optional<std::int64_t> bytes) {
  const std::lock_guard lock(mu_);
  quota_ = bytes;
}

void ControlPlane::Mount(httplib::Server& server) {
  const auto route = [this](auto member) {
    return [this, member](const httplib::Request& req, httplib::Response& res) { (this->*member)(req, res); };
  };
  server.Post("/v1/auth/guest", route(&ControlPlane::guest));
  server.Post("/v1/auth/refresh", route(&ControlPlane::refresh));
  server.Post("/v1/auth/login", [this](const auto& req, auto& res) { login(req, res, false); });
  server.Post("/v1/auth/register", [this](const auto& req, auto& res) { login(req, res, true); });
  server.Post("/v1/devices", route(&ControlPlane::registerDevice));
  server.Post("/v1/devices/revoke", route(&ControlPlane::revokeDevice));
  server.Post("/v1/auth/device", [this](const auto& req, auto& res) {
    const std::lock_guard lock(mu_);
    if (authorised(req, res) != nullptr) answer(res, 200, Json::object());
  });
  server.Get("/v1/me", route(&ControlPlane::me));
  server.Post("/v1/auth/profile", route(&ControlPlane::bindProfile));
  server.Post("/v1/auth/email/code", [](const auto& req, auto& res) {
    const auto body = bodyObject(req);
    if (!body || textMember(*body, "email").find('@') == std::string::npos) return refuse(res, 400, "邮箱格式不对");
    // The sandbox sends no mail: every code is accepted.
    answer(res, 200, Json{{"retry_in", 60}});
  });
  server.Post("/v1/referral/accept", route(&ControlPlane::acceptInvite));
  server.Post("/v1/referral/redeem", [this](const auto& req, auto& res) {
    const std::lock_guard lock(mu_);
    Account* account = authorised(req, res);
    if (account == nullptr) return;
    const auto days = account->rebate_cents / 100;
    account->period_end = std::max(account->period_end, now_()) + kDay * days;
    account->rebate_cents %= 100;
    answer(res, 200, Json{{"days", days}});
  });
  server.Post("/v1/referral/withdraw", [this](const auto& req, auto& res) {
    const std::lock_guard lock(mu_);
    Account* account = authorised(req, res);
    if (account == nullptr) return;
    if (account->rebate_cents < 1000) return refuse(res, 400, "返利满 10 元才能提现");
    answer(res, 200, Json{{"cents", std::exchange(account->rebate_cents, 0)}});
  });
  server.Get("/v1/billing/offer", [this](const auto&, auto& res) {
    Json plans = Json::array();
    for (const Plan& plan : plans_) {
      plans.push_back(Json{{"code", plan.code}, {"name", plan.name}, {"price_cents", plan.price_cents},
                           {"days", plan.days}, {"price_cny", plan.price_cny}});
    }
    answer(res, 200, Json{{"plans", plans}});
  });
  server.Post("/v1/billing/checkout", route(&ControlPlane::checkout));
  server.Post("/v1/billing/sync", [this](const auto& req, auto& res) { syncOrder(req, res, false); });
  server.Post("/v1/billing/confirm", [this](const auto& req, auto& res) { syncOrder(req, res, true); });
  server.Get(R"(/pay/([0-9a-f]+))", route(&ControlPlane::payPage));
  server.Get("/v1/nodes/credentials", route(&ControlPlane::credentials));
  server.Post("/v1/telemetry/batch", route(&ControlPlane::telemetry));
  server.Get("/v1/policy", route(&ControlPlane::policyPack));
  // Sandbox only: {"bypass": [...], "weights": {"id": w}, "prefer": "..."} changes the pack.
  server.Post("/sandbox/policy", route(&ControlPlane::setPolicy));
  // Sandbox only: how often the pack was asked for, so a test can wait for a client's pull.
  server.Get("/sandbox/policy", [this](const auto&, auto& res) {
    const std::lock_guard lock(mu_);
    answer(res, 200, Json{{"pulls", policy_pulls_}});
  });
  server.Get("/v1/ping", [this](const auto&, auto& res) {
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    answer(res, 200, Json{{"brae", 1}, {"t", t}, {"where", "sandbox"}, {"interval_s", 0}, {"epoch", 0}});
  });
  server.Post("/v1/probe/report", route(&ControlPlane::probeReport));
  // Sandbox only: the probe reports received so far, oldest first.
  server.Get("/sandbox/probe/reports", [this](const auto&, auto& res) {
    const std::lock_guard lock(mu_);
    answer(res, 200, Json(probe_reports_));
  });
  // Sandbox only: "POST /sandbox/quota?bytes=N" sets every account's quota; a negative N gives
  // the plans' quotas back.
  server.Post("/sandbox/quota", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string text = req.get_param_value("bytes");
    std::int64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return refuse(res, 400, "bytes");
    SetQuota(bytes < 0 ? std::nullopt : std::optional<std::int64_t>(bytes));
    res.status = 204;
  });
  // Sandbox only: "POST /sandbox/nodes" with {"credentials": {...}, "nodes": [...]}, the shape of
  // the credentials answer, adds the nodes that come with credentials.
  server.Post("/sandbox/nodes", [this](const httplib::Request& req, httplib::Response& res) {
    const auto doc = client::DecodeFleetDoc(req.body);
    if (!doc.ok()) return refuse(res, 400, doc.error().Text());
    int added = 0;
    for (const auto& spec : doc->Nodes) {
      const auto credentials = doc->Credentials.find(spec.id);
      if (credentials == doc->Credentials.end()) continue;
      AddNode(SandboxNode{spec, credentials->second});
      ++added;
    }
    answer(res, 200, Json{{"added", added}});
  });
}

ControlPlane::Account* ControlPlane::authorised(const httplib::Request& req, httplib::Response& res) {
  const auto found = access_.find(bearer(req));
  if (found == access_.end()) {
    refuse(res, 401, "invalid token");
    return nullptr;
  }
  return &accounts_.at(found->second);
}

std::string ControlPlane::newAccount(std::string email, std::string machine_id) {
  Account account;
  account.id = std::to_string(next_id_++);
  account.email = std::move(email);
  account.machine_id = std::move(machine_id);
  account.invite_code = base::ToUpper(randomHex(3));
  account.period_end = now_() + kGuestTrial;
  const std::string id = account.id;
  accounts_.emplace(id, std::move(account));
  return id;
}

Json ControlPlane::issueTokens(const Account& account) {
  const std::string access = randomHex(24);
  const std::string refresh = randomHex(24);
  access_[access] = account.id;
  refresh_[refresh] = account.id;
  return Json{{"access_token", access}, {"refresh_token", refresh},
              {"name", account.email.empty() ? "游客" : account.email}};
}

Json ControlPlane::accountView(const Account& account) const {
  const bool guest = account.email.empty();
  const bool active = account.period_end > now_();
  Json devices = Json::array();
  for (const Device& device : account.devices) {
    devices.push_back(Json{{"id", device.id}, {"platform", device.platform}, {"model", device.model}});
  }
  const std::int64_t quota = quotaOf(account);
  return Json{{"subscription", !active ? "expired" : account.plan.empty() ? "trial" : "active"},
              {"blocked", account.used_bytes >= quota},
              {"period_end", rfc3339(account.period_end)},
              {"used_bytes", account.used_bytes},
              {"quota_bytes", quota},
              {"over_quota", account.used_bytes >= quota},
              {"throttle_mbps", 0},
              {"choose_line", true},
              {"plan", account.plan},
              {"devices", devices},
              {"name", guest ? "游客" : account.email},
              {"guest", guest},
              {"email", account.email},
              {"invite_code", account.invite_code},
              {"invited", account.invited},
              {"rebate_cents", account.rebate_cents},
              {"email_verify", false},
              {"email_bonus", guest}};
}

std::int64_t ControlPlane::quotaOf(const Account& account) const {
  if (quota_) return *quota_;
  return account.plan.empty() ? kGuestQuotaBytes : kMemberQuotaBytes;
}

void ControlPlane::guest(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  if (!body) return refuse(res, 400, "请求格式不对");
  const std::string machine = textMember(*body, "machine_id");
  if (machine.empty()) return refuse(res, 400, "缺少设备标识");
  const std::lock_guard lock(mu_);
  const auto existing = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& entry) {
    return entry.second.email.empty() && entry.second.machine_id == machine;
  });
  const std::string id = existing != accounts_.end() ? existing->first : newAccount("", machine);
  answer(res, 200, issueTokens(accounts_.at(id)));
}

void ControlPlane::refresh(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  const auto found = body ? refresh_.find(base::StringMember(*body, "refresh_token")) : refresh_.end();
  if (found == refresh_.end()) return refuse(res, 401, "invalid token");
  const std::string account = found->second;
  refresh_.erase(found);
  answer(res, 200, issueTokens(accounts_.at(account)));
}

void ControlPlane::login(const httplib::Request& req, httplib::Response& res, bool register_new) {
  const auto body = bodyObject(req);
  const std::string email = body ? base::ToLower(textMember(*body, "email")) : "";
  const std::string password = body ? base::StringMember(*body, "password") : "";
  if (email.empty() || password.empty()) return refuse(res, 400, "email and password are required");
  const std::lock_guard lock(mu_);
  auto existing = std::find_if(accounts_.begin(), accounts_.end(),
                               [&](const auto& entry) { return entry.second.email == email; });
  if (register_new) {
    if (existing != accounts_.end()) return refuse(res, 409, "这个邮箱已经注册过了");
    Account& account = accounts_.at(newAccount(email, ""));
    account.password_salt = randomHex(16);
    account.password_hash = sha256Hex(account.password_salt + password);
    return answer(res, 200, issueTokens(account));
  }
  if (existing == accounts_.end() ||
      existing->second.password_hash != sha256Hex(existing->second.password_salt + password)) {
    return refuse(res, 401, "邮箱或密码不对");
  }
  answer(res, 200, issueTokens(existing->second));
}

void ControlPlane::registerDevice(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  Account* account = authorised(req, res);
  if (account == nullptr) return;
  const std::string id = body ? textMember(*body, "id") : "";
  if (id.empty()) return refuse(res, 400, "缺少设备标识");
  const bool known = std::any_of(account->devices.begin(), account->devices.end(),
                                 [&](const Device& device) { return device.id == id; });
  if (!known) account->devices.push_back(Device{id, textMember(*body, "platform"), ""});
  answer(res, 200, Json::object());
}

void ControlPlane::revokeDevice(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  Account* account = authorised(req, res);
  if (account == nullptr) return;
  const std::string id = body ? textMember(*body, "id") : "";
  const auto erased = std::erase_if(account->devices, [&](const Device& device) { return device.id == id; });
  if (erased == 0) return refuse(res, 404, "没有这台设备");
  answer(res, 200, Json::object());
}

void ControlPlane::me(const httplib::Request& req, httplib::Response& res) {
  const std::lock_guard lock(mu_);
  if (const Account* account = authorised(req, res)) answer(res, 200, accountView(*account));
}

void ControlPlane::bindProfile(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  Account* account = authorised(req, res);
  if (account == nullptr) return;
  const std::string email = body ? base::ToLower(textMember(*body, "email")) : "";
  const std::string password = body ? base::StringMember(*body, "password") : "";
  if (email.find('@') == std::string::npos || password.size() < 8) {
    return refuse(res, 400, "请填写邮箱，密码至少 8 位");
  }
  const bool taken = std::any_of(accounts_.begin(), accounts_.end(),
                                 [&](const auto& entry) { return entry.second.email == email; });
  if (taken) return refuse(res, 409, "这个邮箱已经注册过了");
  const bool bonus = account->email.empty();
  account->email = email;
  account->password_salt = randomHex(16);
  account->password_hash = sha256Hex(account->password_salt + password);
  if (bonus) account->period_end = std::max(account->period_end, now_()) + kDay;
  answer(res, 200, Json{{"bonus", bonus ? 1 : 0}});
}

void ControlPlane::acceptInvite(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  Account* account = authorised(req, res);
  if (account == nullptr) return;
  const std::string code = body ? base::ToUpper(textMember(*body, "code")) : "";
  const auto inviter = std::find_if(accounts_.begin(), accounts_.end(),
                                    [&](const auto& entry) { return entry.second.invite_code == code; });
  if (inviter == accounts_.end() || inviter->first == account->id) return refuse(res, 404, "邀请码不存在");
  if (account->invited) return refuse(res, 409, "已经用过邀请码了");
  account->invited = true;
  answer(res, 200, Json{{"ok", true}});
}

void ControlPlane::checkout(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  Account* account = authorised(req, res);
  if (account == nullptr) return;
  const std::string code = body ? textMember(*body, "plan") : "";
  const auto plan = std::find_if(plans_.begin(), plans_.end(), [&](const Plan& p) { return p.code == code; });
  if (plan == plans_.end()) return refuse(res, 400, "没有这个套餐");
  Order order{randomHex(8), account->id, plan->code, textMember(*body, "channel"), false};
  Json reply{{"order_id", order.id}, {"amount_cents", plan->price_cents}, {"price_cny", plan->price_cny}};
  if (order.channel.empty()) {
    reply["address"] = "TSandboxUsdtAddressForDevelopment0";
    reply["price_usdt"] = std::to_string(plan->price_cents / 100) + "." + std::to_string(plan->price_cents % 100 / 10) +
                          std::to_string(plan->price_cents % 10);
  } else {
    // Opening this page marks the order paid, standing in for the wallet.
    reply["pay_url"] = public_base_ + "/pay/" + order.id;
  }
  orders_.emplace(order.id, std::move(order));
  answer(res, 200, reply);
}

void ControlPlane::markPaid(Order& order) {
  if (order.paid) return;
  order.paid = true;
  Account& account = accounts_.at(order.account);
  const auto plan = std::find_if(plans_.begin(), plans_.end(), [&](const Plan& p) { return p.code == order.plan; });
  account.plan = order.plan;
  account.period_end = std::max(account.period_end, now_()) + kDay * plan->days;
}

void ControlPlane::syncOrder(const httplib::Request& req, httplib::Response& res, bool confirm) {
  const auto body = bodyObject(req);
  const std::lock_guard lock(mu_);
  Account* account = authorised(req, res);
  if (account == nullptr) return;
  const auto order = orders_.find(body ? textMember(*body, "order_id") : "");
  if (order == orders_.end() || order->second.account != account->id) return refuse(res, 404, "没有这个订单");
  if (confirm) {
    const std::string txid = textMember(*body, "txid");
    if (txid.size() != 64 || !base::HexDecode(txid)) return refuse(res, 400, "交易哈希格式不对");
    markPaid(order->second);
  }
  if (!order->second.paid) return refuse(res, 402, "还没有收到付款");
  answer(res, 200, Json{{"status", "paid"}, {"period_end", rfc3339(account->period_end)}});
}

void ControlPlane::payPage(const httplib::Request& req, httplib::Response& res) {
  const std::lock_guard lock(mu_);
  const auto order = orders_.find(req.matches[1].str());
  if (order == orders_.end()) {
    res.status = 404;
    return;
  }
  markPaid(order->second);
  res.set_content("<!doctype html><meta charset=utf-8><title>沙盒支付</title><p>沙盒订单已支付，可以关闭这个页面。</p>",
                  "text/html; charset=utf-8");
}

void ControlPlane::credentials(const httplib::Request& req, httplib::Response& res) {
  const auto wanted = base::Split(req.get_header_value("X-Brae-Protocols"), ",");
  const auto speaks = [&](const SandboxNode& node) {
    return std::any_of(node.spec.protocols.begin(), node.spec.protocols.end(), [&](const std::string& proto) {
      return std::find(wanted.begin(), wanted.end(), proto) != wanted.end();
    });
  };
  Json credentials = Json::object();
  Json nodes = Json::array();
  const std::lock_guard lock(mu_);
  for (const SandboxNode& node : nodes_) {
    if (!speaks(node)) continue;
    credentials[node.spec.id] = client::ToJSON(node.credentials);
    nodes.push_back(engine::ToJSON(node.spec));
  }
  answer(res, 200, Json{{"credentials", credentials}, {"nodes", nodes}});
}

void ControlPlane::probeReport(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  const auto* results = body ? base::FindMember(*body, "results") : nullptr;
  if (results == nullptr || !results->is_array()) return refuse(res, 400, "请求格式不对");
  const std::lock_guard lock(mu_);
  probe_reports_.push_back(Json::parse(req.body, nullptr, false));
  answer(res, 200, Json{{"accepted", results->size()}, {"interval_s", 0}, {"epoch", 0}});
}

void ControlPlane::telemetry(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  if (!body) return refuse(res, 400, "请求格式不对");
  const std::lock_guard lock(mu_);
  telemetry::TelemetryAck ack{.Accepted = true, .NextIntervalS = 15, .UsageSource = "sandbox"};
  const auto found = access_.find(bearer(req));
  if (found == access_.end()) return answer(res, 200, telemetry::ToJSON(ack));
  Account& account = accounts_.at(found->second);
  if (const auto* nodes = base::FindMember(*body, "nodes"); nodes != nullptr && nodes->is_array()) {
    for (const auto& node : *nodes) {
      for (const char* key : {"up", "down"}) {
        if (const auto* bytes = base::FindMember(node, key); bytes != nullptr && bytes->is_number_integer()) {
          account.used_bytes += std::max<std::int64_t>(0, bytes->get<std::int64_t>());
        }
      }
    }
  }
  const Json view = accountView(account);
  ack.UsedBytes = view["used_bytes"].get<std::int64_t>();
  ack.QuotaBytes = view["quota_bytes"].get<std::int64_t>();
  ack.OverQuota = view["over_quota"].get<bool>();
  ack.Blocked = view["blocked"].get<bool>();
  ack.Subscription = view["subscription"].get<std::string>();
  ack.PeriodEnd = view["period_end"].get<std::string>();
  answer(res, 200, telemetry::ToJSON(ack));
}

}  // namespace brae::sandbox

namespace brae::sandbox {

void ControlPlane::policyPack(const httplib::Request& req, httplib::Response& res) {
  {
    const std::lock_guard lock(mu_);
    ++policy_pulls_;
  }
  if (policy_seed_.empty()) return refuse(res, 404, "no policy");
  // A pack for the current day: the same bytes, and so the same tag, all day long.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  const std::int64_t day_start = seconds - seconds % 86400;
  policy::Pack pack;
  pack.version = 1;
  pack.issued_at.unix_seconds = day_start;
  pack.expires_at.unix_seconds = day_start + 2 * 86400;
  pack.nodes.emplace();
  {
    const std::lock_guard lock(mu_);
    for (const SandboxNode& node : nodes_) {
      const auto weight = policy_weights_.find(node.spec.id);
      pack.nodes->push_back(policy::Node{
          .id = node.spec.id,
          .entry = node.spec.entry,
          .protocols = node.spec.protocols,
          .weight = weight != policy_weights_.end() ? weight->second : node.spec.weight > 0 ? node.spec.weight : 1,
          .region = node.spec.region,
          .asn = node.spec.asn});
    }
    pack.rules.bypass = policy_bypass_;
    pack.rules.prefer = policy_prefer_;
  }
  pack.telemetry = {"basic", 15};
  auto signature = policy::Sign(pack, policy_seed_);
  if (!signature.ok()) return refuse(res, 500, signature.error().Text());
  pack.signature = *signature;
  auto body = policy::canonicalBody(pack);
  if (!body.ok()) return refuse(res, 500, body.error().Text());
  auto wire = nlohmann::ordered_json::parse(*body);
  wire["signature"] = pack.signature;
  const std::string text = base::EncodeJSON(wire);
  const std::string tag = "\"" + sha256Hex(text).substr(0, 16) + "\"";
  res.set_header("ETag", tag);
  if (req.get_header_value("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.set_content(text, "application/json");
}

}  // namespace brae::sandbox

namespace brae::sandbox {

void ControlPlane::setPolicy(const httplib::Request& req, httplib::Response& res) {
  const auto body = bodyObject(req);
  if (!body) return refuse(res, 400, "请求格式不对");
  std::vector<std::string> bypass;
  std::map<std::string, double> weights;
  std::string prefer;
  base::FieldReader reader(*body);
  reader.Texts("bypass", bypass).Text("prefer", prefer);
  if (reader.error()) return refuse(res, 400, reader.error().Text());
  if (const auto* given = base::FindMember(*body, "weights"); given != nullptr && given->is_object()) {
    for (const auto& [id, weight] : given->items()) {
      if (!weight.is_number()) return refuse(res, 400, "weights must be numbers");
      weights[id] = weight.get<double>();
    }
  }
  const std::lock_guard lock(mu_);
  policy_bypass_ = std::move(bypass);
  policy_weights_ = std::move(weights);
  policy_prefer_ = std::move(prefer);
  res.status = 204;
}

}  // namespace brae::sandbox
