/*
 * Table-driven unit tests for the text helpers. They check strict UTF-8 decoding, encoding with
 * replacement, Unicode trimming, Latin, Greek and Cyrillic case mapping, ASCII folding, Go-style
 * splitting and the hex and base64 codecs, including how each treats empty and invalid input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brae::base {
namespace {

TEST(DecodeRuneTest, StrictUtf8) {
  struct Case {
    std::string text;
    DecodedRune want;
  };
  // Each row gives the input and the expected rune, size and validity. Every invalid row expects
  // size 1, the single byte a caller skips.
  const Case cases[] = {
      {"", {0, 0, false}},
      {"a", {U'a', 1, true}},
      {"\xc2\x80", {0x80, 2, true}},
      {"\xdf\xbf", {0x7FF, 2, true}},
      {"\xe0\xa0\x80", {0x800, 3, true}},
      {"\xef\xbf\xbd", {0xFFFD, 3, true}},
      {"\xf0\x90\x80\x80", {0x10000, 4, true}},
      {"\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
      {"\xc0\x80", {0xFFFD, 1, false}},          // overlong
      {"\xe0\x9f\xbf", {0xFFFD, 1, false}},      // overlong
      {"\xed\xa0\x80", {0xFFFD, 1, false}},      // surrogate
      {"\xf4\x90\x80\x80", {0xFFFD, 1, false}},  // above U+10FFFF
      {"\x80", {0xFFFD, 1, false}},              // stray continuation
      {"\xe4\xb8", {0xFFFD, 1, false}},          // truncated
      {"\xe4" "a" "\xad", {0xFFFD, 1, false}},   // not a continuation
  };
  for (const Case& c : cases) {
    const DecodedRune got = DecodeRune(c.text);
    EXPECT_EQ(got.rune, c.want.rune) << c.text;
    EXPECT_EQ(got.size, c.want.size) << c.text;
    EXPECT_EQ(got.valid, c.want.valid) << c.text;
  }
}

TEST(AppendRuneTest, EncodesAndReplacesImpossibleValues) {
  std::string out;
  for (const char32_t rune : {U'a', char32_t{0x7FF}, char32_t{0x4E2D}, char32_t{0x1F600},
                              char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, rune);
  }
  // The last two inputs, a surrogate and a value above U+10FFFF, both become U+FFFD.
  EXPECT_EQ(out, "a\xdf\xbf中😀\ufffd\ufffd");
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Rows cover ASCII and non-ASCII spaces at either end, plus inputs that resemble space but are
  // content: a zero-width space, an invalid byte and a truncated two-byte sequence.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \t\n", "a b"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0x\u00a0", "x"},
      {"\u2028\u200a\u1680x\u0085\u202f\u205f\u2029", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {" \xff ", "\xff"},       // invalid bytes are content
      {"a\xc2", "a\xc2"},       // a cut-off U+00A0 is not space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.text), c.want) << c.text;
}

TEST(CaseTest, MapsLatinGreekCyrillic) {
  struct Case {
    std::string upper;
    std::string lower;
  };
  // Pairs that map both ways.
  const Case pairs[] = {
      {"HELLO, WORLD 42", "hello, world 42"},
      {"ÀÉÎÕÜÞ", "àéîõüþ"},
      {"ĀĆŁŊŠŽ", "āćłŋšž"},
      {"Ÿ", "ÿ"},
      {"ΑΒΓΔ ΆΈΏ ΪΫ", "αβγδ άέώ ϊϋ"},
      {"ПРИВЕТ ЁЖ ЄЇЎ", "привет ёж єїў"},
      {"ѠҐӁӐԮ", "ѡґӂӑԯ"},
      {"中文 123", "中文 123"},
  };
  // Each pair is checked in both directions, so a mapping present in only one of LowerRune and
  // UpperRune fails here.
  for (const Case& c : pairs) {
    EXPECT_EQ(ToLower(c.upper), c.lower);
    EXPECT_EQ(ToUpper(c.lower), c.upper);
  }
  // One-way mappings and characters left alone.
  EXPECT_EQ(ToUpper("ς"), "Σ");
  // ß lies outside the small-letter range, and × and ÷ are the code points excluded inside it, so
  // all three pass through.
  EXPECT_EQ(ToUpper("ß×÷"), "ß×÷");
  EXPECT_EQ(ToLower("İ"), "i");
  EXPECT_EQ(ToUpper("ı"), "I");
  EXPECT_EQ(ToUpper("\u00b5"), "\u039c");  // micro sign to capital mu
  // Invalid or truncated bytes are copied through while the letters around them are still mapped.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xff" "b");
  EXPECT_EQ(ToUpper("a\xe4\xb8" "b"), "A\xe4\xb8" "B");
}

TEST(EqualFoldASCIITest, IgnoresOnlyASCIICase) {
  EXPECT_TRUE(EqualFoldASCII("LocalHost", "localhost"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("É", "é"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 differ by the case bit only
}

TEST(SplitTest, LikeGo) {
  struct Case {
    std::string text;
    std::string separator;
    std::vector<std::string> want;
  };
  // Mirrors Go's strings.Split. A separator at either end yields an empty part, and separators are
  // matched leftmost first, so "a::b:::c" leaves ":c". An empty separator splits per UTF-8
  // character.
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"abc", "x", {"abc"}},
      {"a::b:::c", "::", {"a", "b", ":c"}},
      {"abc", "", {"a", "b", "c"}},
      {"中x", "", {"中", "x"}},
      {"\xff" "a", "", {"\xff", "a"}},
      {"", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, c.separator), c.want) << c.text;
}

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff" "A", 3)), "00ff41");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("00FFab41"), std::string("\x00\xff\xab" "A", 4));
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("zz"), std::nullopt);
  EXPECT_EQ(HexDecode("0g"), std::nullopt);
  // A leading space is not a digit, so decoding fails rather than skipping it.
  EXPECT_EQ(HexDecode(" 0"), std::nullopt);
}

}  // namespace
}  // namespace brae::base

namespace brae::base {
namespace {

TEST(Base64, RoundTripAndStrictDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
  // These are rejected for wrong length, three pad characters, a non-alphabet character, padding
  // before the final quartet and URL-safe characters.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace brae::base
