#pragma once
// Text helpers that follow Unicode where users expect it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brae::base {

// One UTF-8 character read from the start of a text.
struct DecodedRune {
  char32_t rune = 0;      // U+FFFD for an invalid byte
  std::size_t size = 0;   // bytes consumed: 1 for an invalid byte, 0 for an empty text
  bool valid = false;     // false for an invalid byte or an empty text
};

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view text);
// Appends the UTF-8 form of `rune` (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// Removes Unicode white space (space, \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view text);

// Unicode-aware simple case mapping for the scripts a user may plausibly type (Latin, Greek,
// Cyrillic); other characters and invalid bytes pass through unchanged.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// ASCII-only case-insensitive comparison (header names, member names, "localhost").
bool EqualFoldASCII(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view text, std::string_view separator);

// The value of a hexadecimal digit in either letter case, or -1.
int HexDigitValue(char c);

// Lower-case hexadecimal; decoding accepts either letter case and fails on odd length or bad
// digits.
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);

// Standard base64 with padding; decoding fails (nullopt) on anything else.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace brae::base
