#include "app/respond.h"

#include <httplib.h>

#include "base/json.h"

namespace brae::app {

void writeJSON(httplib::Response& res, const nlohmann::json& value) {
  res.status = 200;
  res.set_content(base::EncodeJSON(value) + "\n", "application/json");
}

void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value) {
  res.status = 200;
  res.set_content(base::EncodeJSON(value) + "\n", "application/json");
}

void writeCode(httplib::Response& res, std::string_view code, std::string_view message) {
  const nlohmann::ordered_json envelope{{"code", code}, {"message", message}};
  res.status = 400;
  res.set_content(base::EncodeJSON(envelope) + "\n", "application/json");
}

void plainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeOK(httplib::Response& res) { writeJSON(res, nlohmann::json{{"ok", true}}); }

std::optional<nlohmann::json> decodeBody(std::string_view body) {
  auto decoded = base::DecodeJSON(body);
  if (!decoded) return std::nullopt;
  if (decoded->is_null()) return nlohmann::json::object();
  if (!decoded->is_object()) return std::nullopt;
  return decoded;
}

}  // namespace brae::app
