#include "core/unavailable_types.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "core/check.h"

namespace brae::core {
namespace {

void checkServer(MemberCheck& check) {
  check.String("server", Presence::nonEmpty)
      .Port("server_port", Presence::required)
      .String("bind_interface", Presence::optional);
}

bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// 8-4-4-4-12 hexadecimal digits.
std::string uuidProblem(const nlohmann::json& value) {
  if (!value.is_string()) return "must be a string";
  const auto& text = value.get_ref<const std::string&>();
  constexpr std::array<std::size_t, 4> kDashes{8, 13, 18, 23};
  bool ok = text.size() == 36;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    const bool dash = std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
    ok = dash ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  return ok ? std::string() : "must be a UUID";
}

// A base64url X25519 key without padding: 43 characters.
std::string publicKeyProblem(const nlohmann::json& value) {
  if (!value.is_string()) return "must be a string";
  const auto& text = value.get_ref<const std::string&>();
  const bool url64 = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
  return text.size() == 43 && url64 ? std::string() : "must be a base64url X25519 public key";
}

// Up to 16 hexadecimal digits, an even number of them.
std::string shortIdProblem(const nlohmann::json& value) {
  if (!value.is_string()) return "must be a string";
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > 16 || text.size() % 2 != 0 || !hexDigits(text)) {
    return "must be up to 16 hexadecimal digits, an even number";
  }
  return {};
}

}  // namespace

base::Error CheckHysteria2Outbound(const nlohmann::json& config) {
  MemberCheck check(config);
  check.Only({"type", "tag", "server", "server_port", "bind_interface", "password", "obfs", "tls"});
  checkServer(check);
  check.String("password", Presence::required)
      .Object("obfs", Presence::optional,
              [](MemberCheck& obfs) {
                obfs.Only({"type", "password"})
                    .OneOf("type", Presence::required, {"salamander"})
                    .String("password", Presence::nonEmpty);
              })
      .Object("tls", Presence::required, [](MemberCheck& tls) {
        tls.Only({"enabled", "server_name", "alpn", "insecure", "certificate"})
            .True("enabled", Presence::required)
            .String("server_name", Presence::optional)
            .Strings("alpn", Presence::optional)
            .Bool("insecure", Presence::optional)
            .Strings("certificate", Presence::optional);
      });
  return check.error();
}

base::Error CheckVlessOutbound(const nlohmann::json& config) {
  MemberCheck check(config);
  check.Only({"type", "tag", "server", "server_port", "bind_interface", "uuid", "flow", "tls"});
  checkServer(check);
  check.Satisfies("uuid", uuidProblem)
      .String("uuid", Presence::required)
      .OneOf("flow", Presence::optional, {"", "xtls-rprx-vision"})
      .Object("tls", Presence::required, [](MemberCheck& tls) {
        tls.Only({"enabled", "server_name", "utls", "reality"})
            .True("enabled", Presence::required)
            .String("server_name", Presence::optional)
            .Object("utls", Presence::optional,
                    [](MemberCheck& utls) {
                      utls.Only({"enabled", "fingerprint"})
                          .Bool("enabled", Presence::optional)
                          .String("fingerprint", Presence::optional);
                    })
            .Object("reality", Presence::required, [](MemberCheck& reality) {
              reality.Only({"enabled", "public_key", "short_id"})
                  .True("enabled", Presence::required)
                  .Satisfies("public_key", publicKeyProblem)
                  .String("public_key", Presence::required)
                  .Satisfies("short_id", shortIdProblem);
            });
      });
  return check.error();
}

OutboundType UnavailableOutboundType(std::string name, CheckFunc check) {
  auto create = [name](const nlohmann::json&,
                       const Environment&) -> base::Result<std::unique_ptr<Outbound>> {
    return base::Errorf("outbound type %q is not available in this build", name);
  };
  return {std::move(name), std::move(check), std::move(create)};
}

InboundType UnavailableInboundType(std::string name) {
  auto check = [](const nlohmann::json& config) {
    MemberCheck members(config);
    members.Satisfies("listen", [](const nlohmann::json& v) { return listenProblem(v, false); })
        .Port("listen_port", Presence::required);
    return members.error();
  };
  auto create = [name](const nlohmann::json&, const Environment&,
                       std::shared_ptr<Handler>) -> base::Result<std::unique_ptr<Inbound>> {
    return base::Errorf("inbound type %q is not available in this build", name);
  };
  return {std::move(name), std::move(check), std::move(create)};
}

}  // namespace brae::core
