#pragma once
// The one JSON encoder for every document the program writes, and small decoding helpers.
// Encoding: members in the value's own order (std::map keys are sorted by byte), strings with
// \" \\ \n \r \t \b \f, other control characters as \u00xx, "<" ">" "&" as \u003c \u003e
// \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd; floats in the shortest form that
// reads back to the same value ("1e-7", "1e+21" outside [1e-6, 1e21)).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brae::base {

std::string EncodeJSON(const nlohmann::json& value);
std::string EncodeJSON(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects a decoded document may have. Records go a few
// levels deep; the limit keeps hostile documents from exhausting the stack of anything that
// walks a decoded value recursively (copying, encoding, comparing).
inline constexpr int kMaxJSONDepth = 32;

// Decodes a whole document (never throws). A text nested deeper than kMaxJSONDepth is refused
// before any value is built.
Result<nlohmann::json> ParseJSON(std::string_view text);
// As ParseJSON; nullopt when the text is not a document it accepts.
std::optional<nlohmann::json> DecodeJSON(std::string_view text);
// Decodes a document that must be an object; nullopt otherwise.
std::optional<nlohmann::json> DecodeJSONObject(std::string_view text);

// Member lookup as decoding expects it: an exact match wins, otherwise the last member whose
// name matches without regard to letter case. nullptr when absent or `object` is no object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// The member as a string when it is one, else empty.
std::string StringMember(const nlohmann::json& object, std::string_view name);

// Adds a text member that documents leave out when it is empty.
inline void PutIfNotEmpty(nlohmann::ordered_json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// Reads the members of a decoded object into fields, the way documents from outside are read:
// names match without regard to letter case (an exact match wins), absent and null members
// leave the field as it was, unknown members are ignored, and a value of the wrong type is an
// error (the first one is kept; later fields are still read).
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& object);

  FieldReader& Text(std::string_view name, std::string& field);
  FieldReader& Int(std::string_view name, std::int64_t& field);
  FieldReader& Bool(std::string_view name, bool& field);
  FieldReader& Number(std::string_view name, double& field);
  FieldReader& Texts(std::string_view name, std::vector<std::string>& field);
  // A list whose elements `decode(element, T&)` reads, returning an Error.
  template <typename T, typename Decode>
  FieldReader& List(std::string_view name, std::vector<T>& field, Decode decode) {
    const nlohmann::json* member = Find(name, nlohmann::json::value_t::array, "array");
    if (member == nullptr) return *this;
    std::vector<T> items(member->size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if ((*member)[i].is_null()) continue;
      if (auto err = decode((*member)[i], items[i])) return Fail(std::move(err));
    }
    field = std::move(items);
    return *this;
  }

  const Error& error() const { return error_; }

 private:
  // The member when it is present, not null and of `type`; records a type error otherwise.
  const nlohmann::json* Find(std::string_view name, nlohmann::json::value_t type,
                             std::string_view type_name);
  FieldReader& Fail(Error err);

  const nlohmann::json& object_;
  Error error_;
};

// Decodes a whole text into a record through `read(object, T&)` (which uses a FieldReader):
// the text must be a JSON object.
template <typename T, typename Read>
Result<T> DecodeRecord(std::string_view text, Read read) {
  const auto object = ParseJSON(text);
  if (!object.ok()) return object.error();
  if (!object->is_object()) return Error("json: cannot decode " + std::string(object->type_name()) + " into an object");
  T record{};
  if (auto err = read(*object, record)) return err;
  return record;
}

}  // namespace brae::base
