#pragma once
// The one JSON encoder for every document the program writes, and small decoding helpers.
// Encoding: members in the value's own order (std::map keys are sorted by byte), strings with
// \" \\ \n \r \t \b \f, other control characters as \u00xx, "<" ">" "&" as \u003c \u003e
// \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd; floats in the shortest form that
// reads back to the same value ("1e-7", "1e+21" outside [1e-6, 1e21)).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brae::base {

std::string EncodeJSON(const nlohmann::json& value);
std::string EncodeJSON(const nlohmann::ordered_json& value);

// Decodes a whole document; nullopt when it is not valid JSON (never throws).
std::optional<nlohmann::json> DecodeJSON(std::string_view text);
// Decodes a document that must be an object; nullopt otherwise.
std::optional<nlohmann::json> DecodeJSONObject(std::string_view text);

// Member lookup as decoding expects it: an exact match wins, otherwise the last member whose
// name matches without regard to letter case. nullptr when absent or `object` is no object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// The member as a string when it is one, else empty.
std::string StringMember(const nlohmann::json& object, std::string_view name);

}  // namespace brae::base
