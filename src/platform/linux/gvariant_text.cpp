#include "platform/linux/gvariant_text.h"

#include <charconv>

#include "base/text.h"

namespace brae::platform::gvariant {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
  }
  bool Take(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // A type annotation such as "@as" before a value.
  void SkipAnnotation() {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '@') {
      while (pos_ < text_.size() && text_[pos_] != ' ') ++pos_;
    }
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }

  std::optional<std::string> String() {
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    const char quote = text_[pos_++];
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == quote) return value;
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case 'a': value.push_back('\a'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'v': value.push_back('\v'); break;
        case 'u':
        case 'U': {
          const std::size_t digits = escaped == 'u' ? 4 : 8;
          if (pos_ + digits > text_.size()) return std::nullopt;
          char32_t rune = 0;
          for (std::size_t i = 0; i < digits; ++i) {
            const int digit = base::HexDigitValue(text_[pos_ + i]);
            if (digit < 0) return std::nullopt;
            rune = rune * 16 + static_cast<char32_t>(digit);
          }
          pos_ += digits;
          base::AppendRune(value, rune);
          break;
        }
        default:
          value.push_back(escaped);  // \\ \' \" and anything else stand for themselves
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> ParseString(std::string_view text) {
  Reader reader(text);
  reader.SkipAnnotation();
  auto value = reader.String();
  if (!value || !reader.AtEnd()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> ParseStringArray(std::string_view text) {
  Reader reader(text);
  reader.SkipAnnotation();
  if (!reader.Take('[')) return std::nullopt;
  std::vector<std::string> values;
  if (!reader.Take(']')) {
    do {
      auto value = reader.String();
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    } while (reader.Take(','));
    if (!reader.Take(']')) return std::nullopt;
  }
  if (!reader.AtEnd()) return std::nullopt;
  return values;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  text = base::TrimSpace(text);
  // A typed form such as "int32 5" or "@i 5".
  if (const auto blank = text.rfind(' '); blank != std::string_view::npos) text.remove_prefix(blank + 1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string String(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out += "'";
  return out;
}

std::string StringArray(const std::vector<std::string>& values) {
  if (values.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += String(values[i]);
  }
  out += "]";
  return out;
}

}  // namespace brae::platform::gvariant
