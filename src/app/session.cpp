#include "app/session.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "app/account.h"
#include "app/app.h"
#include "app/control.h"
#include "app/respond.h"
#include "app/tunnel.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

constexpr std::size_t kShortestPassword = 8;

// The session file's record.
struct savedSession {
  std::string Email;
  std::string Token;
  std::string Refresh;
  std::string Kind;
  std::string Device;
  std::string Line;
  bool Resume = false;
  bool KillSwitch = false;
};

base::Result<savedSession> decodeSaved(std::string_view text) {
  return base::DecodeRecord<savedSession>(text, [](const nlohmann::json& object, savedSession& saved) {
    return base::FieldReader(object)
        .Text("email", saved.Email)
        .Text("token", saved.Token)
        .Text("refresh", saved.Refresh)
        .Text("kind", saved.Kind)
        .Text("device", saved.Device)
        .Text("line", saved.Line)
        .Bool("resume", saved.Resume)
        .Bool("kill_switch", saved.KillSwitch)
        .error();
  });
}

// A token in its stored form: sealed for this user, in base64. Nothing is stored for no token.
base::Result<std::string> sealToken(const std::string& token) {
  if (token.empty()) return std::string();
  const auto sealed = platform::Protect(token);
  if (!sealed.ok()) return sealed.error();
  return base::Base64Encode(*sealed);
}

// A stored token; a value that is not in sealed form is the token itself.
std::string openToken(const std::string& stored) {
  if (stored.empty()) return {};
  const auto sealed = base::Base64Decode(stored);
  if (!sealed) return stored;
  const auto plain = platform::Unprotect(*sealed);
  return plain.ok() ? *plain : stored;
}

bool validCredentials(const std::string& email, const std::string& password) {
  return email.find('@') != std::string::npos && password.size() >= kShortestPassword;
}

}  // namespace

std::filesystem::path sessionPath() { return base::DataDir() / "session.json"; }

std::string credsCachePath() { return (base::DataDir() / "creds.bin").string(); }

std::string newDeviceID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The secure source cannot fail on a working system; an id must exist all the same.
    base::Diag("session: no secure random source for the device id");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void loadSession(App& app) {
  const auto bytes = app.sessionFile.empty() ? base::Result<std::string>(base::Error("session: no file"))
                                             : base::ReadFile(app.sessionFile);
  const auto saved = bytes.ok() ? decodeSaved(*bytes) : base::Result<savedSession>(bytes.error());
  if (!saved.ok() || saved->Device.empty()) {
    std::lock_guard lock(app.mu);
    app.device = newDeviceID();
    return;
  }
  const std::string token = openToken(saved->Token);
  const std::string refresh = openToken(saved->Refresh);
  std::lock_guard lock(app.mu);
  app.email = saved->Email;
  app.token = token;
  app.device = saved->Device;
  app.refresh = refresh;
  app.kind = saved->Kind;
  if (app.kind.empty() && !app.token.empty()) {
    app.kind = app.email.find('@') != std::string::npos ? "login" : "guest";
  }
  app.line = saved->Line;
  app.resume = saved->Resume;
  app.killSwitch = saved->KillSwitch;
}

void saveSession(const App& app) {
  if (app.sessionFile.empty()) return;
  // Whole saves one after the other, so the file always holds the latest complete copy.
  std::lock_guard saving(app.saveMu);
  savedSession saved;
  {
    std::lock_guard lock(app.mu);
    saved = savedSession{app.email, app.token, app.refresh, app.kind, app.device, app.line, app.resume, app.killSwitch};
  }
  const auto token = sealToken(saved.Token);
  const auto refresh = sealToken(saved.Refresh);
  if (!token.ok() || !refresh.ok()) {
    // Never in the clear: the previous file stays.
    base::Diag("session: cannot protect the tokens: " + (token.ok() ? refresh.error() : token.error()).Text());
    return;
  }
  nlohmann::ordered_json object{{"email", saved.Email}, {"token", *token}};
  base::PutIfNotEmpty(object, "refresh", *refresh);
  base::PutIfNotEmpty(object, "kind", saved.Kind);
  object["device"] = saved.Device;
  base::PutIfNotEmpty(object, "line", saved.Line);
  if (saved.Resume) object["resume"] = true;
  if (saved.KillSwitch) object["kill_switch"] = true;
  if (base::MakePrivateDir(app.sessionFile.parent_path())) return;
  (void)base::WriteFileInPlace(app.sessionFile, base::EncodeJSON(object));
}

void session(App& app, const httplib::Request& req, httplib::Response& res) {
  const auto body = decodeBody(req.body);
  std::string email, password;
  bool register_account = false;
  if (!body || base::FieldReader(*body)
                   .Text("email", email)
                   .Text("password", password)
                   .Bool("register", register_account)
                   .error()) {
    return writeCode(res, "error", "请填写邮箱和密码");
  }
  email = std::string(base::TrimSpace(email));
  if (!validCredentials(email, password)) return writeCode(res, "error", "请填写邮箱，密码至少 8 位");

  tokenPair tokens;
  const char* path = register_account ? "/v1/auth/register" : "/v1/auth/login";
  if (auto err = call(app, "POST", path, nlohmann::ordered_json{{"email", email}, {"password", password}}, "", tokens)) {
    return writeCode(res, "error", err.Text());
  }
  if (tokens.Access.empty()) return writeCode(res, "error", plain(""));
  std::string device;
  {
    std::lock_guard lock(app.mu);
    device = app.device;
  }
  const nlohmann::ordered_json this_device{{"app_version", "desktop"}, {"id", device}, {"platform", platform::Name()}};
  if (const auto registered = call(app, "POST", "/v1/devices", this_device, tokens.Access); !registered.ok()) {
    return writeCode(res, "error", registered.error().Text());
  }
  {
    std::lock_guard lock(app.mu);
    app.order.reset();
    app.serverAccount.clear();
  }
  adopt(app, tokens.Access, tokens.Refresh, email, "login");
  refreshAccount(app);
  writeOK(res);
}

void logout(App& app, const httplib::Request& /*req*/, httplib::Response& res) {
  dropTunnel(app);
  {
    std::lock_guard lock(app.mu);
    app.email.clear();
    app.token.clear();
    app.refresh.clear();
    app.kind.clear();
    app.wantGuest = true;
    app.order.reset();
    app.serverAccount.clear();
    app.note.clear();
  }
  reportToken(app, "");
  saveSession(app);
  signInMachine(app);
  writeOK(res);
}

void revokeDevice(App& app, const httplib::Request& req, httplib::Response& res) {
  const auto body = decodeBody(req.body);
  std::string id;
  if (!body || base::FieldReader(*body).Text("id", id).error() || id.empty()) return writeCode(res, "error", "没有这台设备");
  const auto revoked = call(app, "POST", "/v1/devices/revoke", nlohmann::ordered_json{{"id", id}}, app.currentToken());
  if (!revoked.ok()) return writeCode(res, "error", revoked.error().Text());
  refreshAccount(app);
  writeOK(res);
}

void signInMachine(App& app) {
  if (!guestToken(app).empty()) refreshAccount(app);
}

void reportDevice(App& app) {
  const platform::MachineProfile profile = app.machine();
  if (profile.Empty()) return;
  const std::string token = app.currentToken();
  if (token.empty()) return;
  nlohmann::ordered_json signals = nlohmann::ordered_json::object();
  for (const auto& [key, value] : profile.signals) signals[key] = value;
  nlohmann::ordered_json traits = nlohmann::ordered_json::object();
  for (const auto& [key, value] : profile.traits) traits[key] = value;
  const nlohmann::ordered_json body{{"machine_id", profile.machineID},
                                    {"platform", platform::Name()},
                                    {"signals", std::move(signals)},
                                    {"traits", std::move(traits)}};
  const auto reported = call(app, "POST", "/v1/auth/device", body, token);
  if (!reported.ok() && reported.error().Text().find("停用") != std::string::npos) {
    forget(app);
    setNote(app, reported.error().Text());
  }
}

SessionKeeper::SessionKeeper(App& app) : app_(app), lastRefresh_(app.now()) {}

void SessionKeeper::Tick() {
  bool signed_in = false;
  bool want_guest = false;
  {
    std::lock_guard lock(app_.mu);
    signed_in = !app_.token.empty();
    want_guest = app_.wantGuest;
  }
  if (signed_in) {
    const auto now = app_.now();
    if (now - lastRefresh_ >= kAccountRefreshEvery) {
      lastRefresh_ = now;
      refreshAccount(app_);
    }
  } else if (want_guest) {
    signInMachine(app_);
  }
}

void keepSession(App& app, const base::Context& ctx) {
  SessionKeeper keeper(app);
  while (!ctx.WaitFor(kSessionTick)) keeper.Tick();
}

void startSessionTask(App& app) {
  app.startTask([&app](const base::Context& ctx) {
    if (!app.currentToken().empty()) {
      reportDevice(app);
      refreshAccount(app);
    } else {
      signInMachine(app);
    }
    keepSession(app, ctx);
  }, "session");
}

}  // namespace brae::app
