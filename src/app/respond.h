#pragma once
// The answer shapes every handler of the shell uses.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace brae::app {

// Status 200, "application/json", the value and a line feed.
void writeJSON(httplib::Response& res, const nlohmann::json& value);
void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value);
// Status 400 with the error envelope {code, message}.
void writeCode(httplib::Response& res, std::string_view code, std::string_view message);
// The given status, plain text and a line feed.
void plainError(httplib::Response& res, int status, std::string_view message);
// {"ok": true}.
void writeOK(httplib::Response& res);

// A request body as the page sends it: a JSON object, or null for one without members.
// nullopt when it is anything else.
std::optional<nlohmann::json> decodeBody(std::string_view body);

}  // namespace brae::app
