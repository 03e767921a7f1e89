#include "app/control.h"

#include <mutex>

#include "app/app.h"
#include "app/session.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

constexpr const char* kNoAnswer = "网络连不上，请稍后再试";
constexpr const char* kExpired = "登录已过期，请重新登录";
constexpr const char* kFailed = "请求失败，请稍后再试";

struct PlainRule {
  std::initializer_list<std::string_view> needles;
  const char* text;
};

const PlainRule kPlainRules[] = {
    {{"token expired", "invalid token", "missing bearer"}, kExpired},
    {{"email and password are required"}, "请填写邮箱和密码"},
    {{"account is not active"}, "这个账号已停用"},
    {{"sign in with an account"}, "请先登录"},
};

bool hasChinese(std::string_view text) {
  while (!text.empty()) {
    const auto rune = base::DecodeRune(text);
    if (rune.valid && rune.rune >= 0x4E00 && rune.rune <= 0x9FFF) return true;
    text.remove_prefix(rune.size);
  }
  return false;
}

// The `message` member of an error answer; empty when the body says nothing readable.
std::string messageOf(std::string_view body) {
  const auto object = base::DecodeJSONObject(body);
  return object ? base::StringMember(*object, "message") : std::string();
}

base::Result<std::string> requestURL(const App& app, std::string_view path) {
  std::string url = apiBase(app);
  url += path;
  const auto parsed = base::ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  if ((parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) {
    return base::Errorf("app: control-plane URL %q has no http or https origin", url);
  }
  return url;
}

nlohmann::ordered_json stringMap(const std::map<std::string, std::string>& values) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return object;
}

}  // namespace

base::Result<tokenPair> decodeTokenPair(std::string_view body) {
  return base::DecodeRecord<tokenPair>(body, [](const nlohmann::json& object, tokenPair& pair) {
    return base::FieldReader(object)
        .Text("access_token", pair.Access)
        .Text("refresh_token", pair.Refresh)
        .Text("name", pair.Name)
        .error();
  });
}

std::string apiBase(const App& app) {
  std::string api;
  bool pinnedAlone = false;
  {
    std::lock_guard lock(app.mu);
    api = app.api;
    pinnedAlone = app.apiPinned && !app.devAPIs;
  }
  // A pinned origin is used as it is; otherwise the client chooses among the origins it knows.
  if (pinnedAlone || !app.eng) return api;
  return app.eng->APIBase(api);
}

base::Result<Answer> send(App& app, std::string_view method, std::string_view path, const Body& body,
                          const std::string& token) {
  const auto url = requestURL(app, path);
  if (!url.ok()) return url.error();
  httpc::Request request{.method = std::string(method), .url = *url, .bodyLimit = kAnswerLimit};
  if (body) {
    request.body = base::EncodeJSON(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  const auto response = app.http.Do(request, app.lifetime());
  if (!response.ok()) return base::Error::Wrap(kNoAnswer, response.error());
  return Answer{response->status, response->body};
}

base::Result<std::string> call(App& app, std::string_view method, std::string_view path, const Body& body,
                               const std::string& token) {
  auto answer = send(app, method, path, body, token);
  if (!answer.ok()) return answer.error();
  if (answer->status == 401 && !token.empty()) {
    if (const std::string renewed = renew(app, token); !renewed.empty()) {
      answer = send(app, method, path, body, renewed);
      if (!answer.ok()) return answer.error();
    }
  }
  if (answer->status >= 300) return base::Error(plain(messageOf(answer->body)));
  return std::move(answer->body);
}

base::Error call(App& app, std::string_view method, std::string_view path, const Body& body,
                 const std::string& token, nlohmann::json& into) {
  const auto answer = call(app, method, path, body, token);
  if (!answer.ok()) return answer.error();
  if (answer->empty()) return {};
  auto decoded = base::ParseJSON(*answer);
  if (!decoded.ok()) return decoded.error();
  into = std::move(decoded).value();
  return {};
}

base::Error call(App& app, std::string_view method, std::string_view path, const Body& body,
                 const std::string& token, tokenPair& into) {
  const auto answer = call(app, method, path, body, token);
  if (!answer.ok()) return answer.error();
  if (answer->empty()) return {};
  auto decoded = decodeTokenPair(*answer);
  if (!decoded.ok()) return decoded.error();
  into = std::move(*decoded);
  return {};
}

std::string renew(App& app, const std::string& refused) {
  std::lock_guard renewing(app.renewMu);
  std::string token, refresh, kind;
  {
    std::lock_guard lock(app.mu);
    token = app.token;
    refresh = app.refresh;
    kind = app.kind;
  }
  if (!token.empty() && token != refused) return token;  // renewed by another caller meanwhile
  if (!refresh.empty()) {
    const auto answer = send(app, "POST", "/v1/auth/refresh", nlohmann::ordered_json{{"refresh_token", refresh}}, "");
    if (answer.ok() && answer->status == 200) {
      if (const auto pair = decodeTokenPair(answer->body); pair.ok() && !pair->Access.empty()) {
        adopt(app, pair->Access, pair->Refresh, "", kind);
        return pair->Access;
      }
    }
    if (answer.ok() && (answer->status == 401 || answer->status == 403) && kind == "login") {
      forget(app);
      return {};
    }
  }
  if (kind == "login") return {};
  return guestToken(app);
}

std::string guestToken(App& app) {
  const platform::MachineProfile profile = app.machine();
  if (profile.Empty()) return {};
  const nlohmann::ordered_json body{{"machine_id", profile.machineID},
                                    {"platform", platform::Name()},
                                    {"signals", stringMap(profile.signals)},
                                    {"traits", stringMap(profile.traits)}};
  const auto answer = send(app, "POST", "/v1/auth/guest", body, "");
  if (!answer.ok()) {
    setNote(app, answer.error().Text());
    return {};
  }
  if (answer->status == 200) {
    if (const auto pair = decodeTokenPair(answer->body); pair.ok() && !pair->Access.empty()) {
      adopt(app, pair->Access, pair->Refresh, pair->Name, "guest");
      return pair->Access;
    }
  }
  setNote(app, plain(messageOf(answer->body)));
  if (answer->status == 403) {
    std::lock_guard lock(app.mu);
    app.wantGuest = false;
  }
  return {};
}

void adopt(App& app, const std::string& access, const std::string& refresh, const std::string& name,
           const std::string& kind) {
  {
    std::lock_guard lock(app.mu);
    app.token = access;
    if (!refresh.empty()) app.refresh = refresh;
    if (!name.empty()) app.email = name;
    app.kind = kind;
    app.note.clear();
  }
  reportToken(app, access);
  saveSession(app);
}

void forget(App& app) {
  {
    std::lock_guard lock(app.mu);
    app.email.clear();
    app.token.clear();
    app.refresh.clear();
    app.kind.clear();
    app.wantGuest = false;
    app.order.reset();
    app.serverAccount.clear();
    app.note = kExpired;
  }
  reportToken(app, "");
  saveSession(app);
}

void setNote(App& app, const std::string& text) {
  std::lock_guard lock(app.mu);
  app.note = text;
}

void reportToken(App& app, const std::string& token) { app.eng->SetReportToken(token); }

std::string plain(std::string_view message) {
  const std::string lower = base::ToLower(message);
  for (const auto& rule : kPlainRules) {
    for (const auto needle : rule.needles) {
      if (lower.find(needle) != std::string::npos) return rule.text;
    }
  }
  if (hasChinese(message)) return std::string(message);
  if (!message.empty()) base::DiagStamped("control plane: " + std::string(message));
  return kFailed;
}

}  // namespace brae::app
