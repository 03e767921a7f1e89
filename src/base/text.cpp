/*
 * Decodes and encodes UTF-8 strictly and builds trimming, case mapping and splitting on top of
 * DecodeRune, next to byte-level hex and base64 codecs. MapRunes, TrimSpace and Split all advance
 * by DecodeRune's size field, which is 1 for an invalid byte, so every loop makes progress and
 * invalid bytes survive unchanged. AppendRune is the only encoder the case mappers use. The hex
 * and base64 decoders return nullopt, not partial output, on malformed input.
 */
#include "base/text.h"

#include <algorithm>

namespace brae::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Matches the white-space set documented with TrimSpace. The default branch covers the contiguous
// run U+2000..U+200A, and U+200B falls outside it.
bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

bool InRange(char32_t rune, char32_t first, char32_t last) { return rune >= first && rune <= last; }
bool IsEven(char32_t rune) { return rune % 2 == 0; }

// Simple lowercase mapping by range arithmetic. Contiguous blocks get a fixed offset, for example
// 'A' 0x41 + 32 = 0x61 'a'. In blocks where capital and small letters alternate, the even or odd
// member steps up by one (0x100 becomes 0x101). Anything no rule matches comes back unchanged.
char32_t LowerRune(char32_t r) {
  if (InRange(r, U'A', U'Z')) return r + 32;
  if (r < 0xC0) return r;
  if (InRange(r, 0xC0, 0xDE) && r != 0xD7) return r + 32;
  // Must come before the 0x100..0x137 pair rule, because 0x130 is even and in that range, so that
  // rule would turn it into 0x131 instead of 'i'.
  if (r == 0x130) return U'i';
  if (InRange(r, 0x100, 0x137) && IsEven(r)) return r + 1;
  if (InRange(r, 0x139, 0x148) && !IsEven(r)) return r + 1;
  if (InRange(r, 0x14A, 0x177) && IsEven(r)) return r + 1;
  if (r == 0x178) return 0xFF;
  if (InRange(r, 0x179, 0x17E) && !IsEven(r)) return r + 1;
  if (r == 0x386) return 0x3AC;
  if (InRange(r, 0x388, 0x38A)) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (InRange(r, 0x38E, 0x38F)) return r + 63;
  if (InRange(r, 0x391, 0x3AB) && r != 0x3A2) return r + 32;
  if (InRange(r, 0x400, 0x40F)) return r + 80;
  if (InRange(r, 0x410, 0x42F)) return r + 32;
  if (InRange(r, 0x460, 0x481) && IsEven(r)) return r + 1;
  if (InRange(r, 0x48A, 0x4BF) && IsEven(r)) return r + 1;
  if (r == 0x4C0) return 0x4CF;
  if (InRange(r, 0x4C1, 0x4CE) && !IsEven(r)) return r + 1;
  if (InRange(r, 0x4D0, 0x52F) && IsEven(r)) return r + 1;
  return r;
}

char32_t UpperRune(char32_t r) {
  if (InRange(r, U'a', U'z')) return r - 32;
  if (r < 0xB5) return r;
  if (r == 0xB5) return 0x39C;
  if (InRange(r, 0xE0, 0xFE) && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r == 0x131) return U'I';
  if (InRange(r, 0x101, 0x137) && !IsEven(r)) return r - 1;
  if (InRange(r, 0x13A, 0x148) && IsEven(r)) return r - 1;
  if (InRange(r, 0x14B, 0x177) && !IsEven(r)) return r - 1;
  if (InRange(r, 0x17A, 0x17E) && IsEven(r)) return r - 1;
  if (r == 0x17F) return U'S';
  if (r == 0x3AC) return 0x386;
  if (InRange(r, 0x3AD, 0x3AF)) return r - 37;
  // Checked before the 0x3B1..0x3CB block because 0x3C2 lies inside it, and r - 32 would give
  // 0x3A2, which LowerRune excludes.
  if (r == 0x3C2) return 0x3A3;
  if (InRange(r, 0x3B1, 0x3CB)) return r - 32;
  if (r == 0x3CC) return 0x38C;
  if (InRange(r, 0x3CD, 0x3CE)) return r - 63;
  if (InRange(r, 0x430, 0x44F)) return r - 32;
  if (InRange(r, 0x450, 0x45F)) return r - 80;
  if (InRange(r, 0x461, 0x481) && !IsEven(r)) return r - 1;
  if (InRange(r, 0x48B, 0x4BF) && !IsEven(r)) return r - 1;
  if (r == 0x4CF) return 0x4C0;
  if (InRange(r, 0x4C2, 0x4CE) && IsEven(r)) return r - 1;
  if (InRange(r, 0x4D1, 0x52F) && !IsEven(r)) return r - 1;
  return r;
}

template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    if (decoded.valid) {
      AppendRune(out, map(decoded.rune));
    } else {
      out += text.front();  // invalid bytes stay as they are
    }
    text.remove_prefix(decoded.size);
  }
  return out;
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lead bytes 0xC2..0xDF, 0xE0..0xEF and 0xF0..0xF4 select a 2-, 3- or 4-byte form, and every other
// non-ASCII lead is rejected at once. Any failure reports one invalid byte, so callers skip it and
// resume at the next byte.
DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  struct Form {
    std::size_t size;
    char32_t lead_bits;
    char32_t minimum;  // smaller values are overlong
  };
  Form form{};
  if (InRange(lead, 0xC2, 0xDF)) {
    form = {2, 0x1F, 0x80};
  } else if (InRange(lead, 0xE0, 0xEF)) {
    form = {3, 0x0F, 0x800};
  } else if (InRange(lead, 0xF0, 0xF4)) {
    form = {4, 0x07, 0x10000};
  } else {
    return {kReplacement, 1, false};
  }
  const std::size_t size = form.size;
  char32_t rune = lead & form.lead_bits;
  const char32_t minimum = form.minimum;
  // A sequence cut short by the end of the text is invalid as a whole, and only its lead byte is
  // consumed.
  if (text.size() < size) return {kReplacement, 1, false};
  for (std::size_t i = 1; i < size; ++i) {
    if (!IsContinuation(byte(i))) return {kReplacement, 1, false};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Worked example: E0 9F BF accumulates 0x0, then 0x1F, then (0x1F << 6) | 0x3F = 0x7FF. That is
  // below the 3-byte minimum 0x800, so it is rejected as overlong.
  if (rune < minimum || rune > 0x10FFFF || InRange(rune, 0xD800, 0xDFFF)) {
    return {kReplacement, 1, false};
  }
  return {rune, size, true};
}

// Out-of-range values are replaced before encoding. For example, 0x7FF takes the two-byte branch:
// 0xC0 | 0x1F = 0xDF, then 0x80 | 0x3F = 0xBF.
void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || InRange(rune, 0xD800, 0xDFFF)) rune = kReplacement;
  const auto put = [&](char32_t bits) {
    out += static_cast<char>(static_cast<unsigned char>(bits));
  };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view text) {
  // One forward pass: UTF-8 cannot be decoded reliably from the end.
  std::size_t begin = text.size();
  std::size_t end = 0;
  // begin records the first non-space position and end the byte just past the last one, with
  // invalid bytes counted as content. For " \xff " that gives begin 1 and end 2. If nothing
  // qualifies, begin stays at size and end at 0, so the result is empty.
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune decoded = DecodeRune(text.substr(pos));
    if (!decoded.valid || !IsUnicodeSpace(decoded.rune)) {
      begin = std::min(begin, pos);
      end = pos + decoded.size;
    }
    pos += decoded.size;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string ToLower(std::string_view text) { return MapRunes(text, LowerRune); }
std::string ToUpper(std::string_view text) { return MapRunes(text, UpperRune); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    // Like Go: one element per character, each invalid byte on its own; none for "".
    while (!text.empty()) {
      // Never zero here because text is non-empty, so the loop always advances.
      const std::size_t size = DecodeRune(text).size;
      parts.emplace_back(text.substr(0, size));
      text.remove_prefix(size);
    }
    return parts;
  }
  // Each separator found closes one part, and the remainder after the last one is always pushed,
  // so an empty text or a trailing separator yields an empty final part.
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.emplace_back(text);
  return parts;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

namespace {
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  const auto found = kBase64Alphabet.find(c);
  return found == std::string_view::npos ? -1 : static_cast<int>(found);
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < left ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // With left input bytes, left + 1 characters are emitted and the rest are '='. For "f", j =
      // 0 and 1 emit "Zg" and j = 2 and 3 emit "==".
      out += j <= left ? kBase64Alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the final quartet may carry padding: '=' in position 3 means one pad, and '=' in
    // positions 2 and 3 means two. An '=' anywhere else fails in Base64Value.
    const std::size_t padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const bool padded = j >= 4 - padding;
      const int value = padded ? 0 : Base64Value(text[i + j]);
      if (value < 0 || (padded && text[i + j] != '=')) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // A quartet with p padding characters carries 3 - p bytes, taken from the top of the 24-bit
    // group.
    for (std::size_t j = 0; j < 3 - padding; ++j) out += static_cast<char>((group >> (16 - 8 * j)) & 0xFF);
  }
  return out;
}

}  // namespace brae::base
