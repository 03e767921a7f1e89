#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace brae::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Control characters, and "<" ">" "&" so that output is safe inside HTML <script>.
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            out += "\\u00";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
          } else {
            out += static_cast<char>(byte);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune decoded = DecodeRune(text);
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      // Line separators end a JavaScript string literal.
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += text.substr(0, decoded.size);
    }
    text.remove_prefix(decoded.size);
  }
  out += '"';
}

// Shortest round-trip digits, laid out the way Go's encoding/json does.
std::string FloatText(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no such numbers
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  char buffer[64];
  const auto result =
      std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // "1e-07" becomes "1e-7"; positive exponents keep their form.
    const std::size_t n = scientific.size();
    if (n >= 4 && scientific.compare(n - 4, 3, "e-0") == 0) scientific.erase(n - 2, 1);
    return scientific;
  }

  // Fixed notation built from the shortest digits: std::to_chars in fixed form would print
  // the exact value of large integers instead.
  const bool negative = scientific.front() == '-';
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const char* exponent_text = scientific.data() + e + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, scientific.data() + scientific.size(), exponent);

  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      text += digits;
      text.append(integer_digits - digits.size(), '0');
    } else {
      text += digits.substr(0, integer_digits);
      text += '.';
      text += digits.substr(integer_digits);
    }
  }
  return text;
}

template <typename Bytes>
void AppendBase64(std::string& out, const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  out += '"';
}

template <typename Number>
void AppendInteger(std::string& out, Number number) {
  char buffer[24];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), number);
  out.append(buffer, result.ptr);
}

template <typename Json>
void Encode(std::string& out, const Json& value) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::boolean:
      out += *value.template get_ptr<const typename Json::boolean_t*>() ? "true" : "false";
      return;
    case Type::number_integer:
      AppendInteger(out, *value.template get_ptr<const typename Json::number_integer_t*>());
      return;
    case Type::number_unsigned:
      AppendInteger(out, *value.template get_ptr<const typename Json::number_unsigned_t*>());
      return;
    case Type::number_float:
      out += FloatText(*value.template get_ptr<const typename Json::number_float_t*>());
      return;
    case Type::string:
      AppendString(out, *value.template get_ptr<const typename Json::string_t*>());
      return;
    case Type::binary:
      AppendBase64(out, *value.template get_ptr<const typename Json::binary_t*>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const Json& element : *value.template get_ptr<const typename Json::array_t*>()) {
        if (!first) out += ',';
        first = false;
        Encode(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : *value.template get_ptr<const typename Json::object_t*>()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, name);
        out += ':';
        Encode(out, member);
      }
      out += '}';
      return;
    }
    case Type::null:
    case Type::discarded:
      break;
  }
  out += "null";
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

namespace {

// True when no array or object in `text` opens deeper than `limit`. Brackets inside strings do
// not count; the text need not be valid JSON (the parser judges that afterwards).
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// An outside value as an error text may show it: numbers and short strings as written, any
// other value by its type, so a hostile value never becomes a huge or deep text.
std::string shownValue(const nlohmann::json& value) {
  constexpr std::size_t kLongestShownString = 32;
  if (value.is_number()) return value.dump();
  if (value.is_string() && value.get_ref<const std::string&>().size() <= kLongestShownString) {
    return value.dump();
  }
  return value.type_name();
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (!NestingWithin(text, kMaxJSONDepth)) {
    return Error("json: nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  }
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return Error("json: not a valid JSON text");
    return value;
  } catch (...) {
    // Allocation failure and the like: not a document we can use.
    return Error("json: not a valid JSON text");
  }
}

std::optional<nlohmann::json> DecodeJSON(std::string_view text) {
  auto value = ParseJSON(text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::optional<nlohmann::json> DecodeJSONObject(std::string_view text) {
  auto value = DecodeJSON(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  const auto* members = object.get_ptr<const nlohmann::json::object_t*>();
  if (members == nullptr) return nullptr;
  if (const auto exact = members->find(name); exact != members->end()) return &exact->second;
  const nlohmann::json* found = nullptr;
  for (const auto& [member_name, member] : *members) {
    if (EqualFoldASCII(member_name, name)) found = &member;
  }
  return found;
}

std::string StringMember(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* member = FindMember(object, name);
  if (member == nullptr || !member->is_string()) return {};
  return member->get_ref<const std::string&>();
}

FieldReader::FieldReader(const nlohmann::json& object) : object_(object) {}

FieldReader& FieldReader::Fail(Error err) {
  if (!error_) error_ = std::move(err);
  return *this;
}

const nlohmann::json* FieldReader::Find(std::string_view name, nlohmann::json::value_t type,
                                        std::string_view type_name) {
  const nlohmann::json* member = FindMember(object_, name);
  if (member == nullptr || member->is_null()) return nullptr;
  const bool number_wanted = type == nlohmann::json::value_t::number_float;
  if (member->type() == type || (number_wanted && member->is_number())) return member;
  Fail(Error("json: cannot decode " + std::string(member->type_name()) + " into member \"" +
             std::string(name) + "\" of type " + std::string(type_name)));
  return nullptr;
}

FieldReader& FieldReader::Text(std::string_view name, std::string& field) {
  if (const auto* member = Find(name, nlohmann::json::value_t::string, "string")) {
    field = member->get<std::string>();
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view name, std::int64_t& field) {
  const nlohmann::json* member = FindMember(object_, name);
  if (member == nullptr || member->is_null()) return *this;
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    field = member->get<std::int64_t>();
  } else if (member->is_number_unsigned()) {
    // Unsigned values above the signed range do not fit.
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail(Error("json: number " + member->dump() + " overflows member \"" + std::string(name) + "\""));
    }
    field = static_cast<std::int64_t>(value);
  } else {
    Fail(Error("json: cannot decode " + shownValue(*member) + " into member \"" + std::string(name) + "\" of type integer"));
  }
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view name, bool& field) {
  if (const auto* member = Find(name, nlohmann::json::value_t::boolean, "bool")) field = member->get<bool>();
  return *this;
}

FieldReader& FieldReader::Number(std::string_view name, double& field) {
  if (const auto* member = Find(name, nlohmann::json::value_t::number_float, "number")) {
    field = member->get<double>();
  }
  return *this;
}

FieldReader& FieldReader::Texts(std::string_view name, std::vector<std::string>& field) {
  return List(name, field, [&name](const nlohmann::json& element, std::string& out) -> Error {
    if (!element.is_string()) {
      return Error("json: cannot decode " + std::string(element.type_name()) + " into an element of \"" +
                   std::string(name) + "\" of type string");
    }
    out = element.get<std::string>();
    return {};
  });
}

}  // namespace brae::base
