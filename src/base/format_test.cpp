#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brae::base {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(SprintfTest, Placeholders) {
  const std::vector<std::uint8_t> bytes{5, 255};
  const std::vector<int> numbers{-1, 26};
  const Error error("boom");
  const std::string text = "\x01\xab";
  ExpectAll({
      {Sprintf("%s=%d", "port", 19731), "port=19731"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%x %x", 255, -255), "ff -ff"},
      {Sprintf("%x", text), "01ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %s", true, false), "true false"},
      {Sprintf("%v %v %v", 0.1, 2.5, 100000.0), "0.1 2.5 100000"},
      {Sprintf("%v %v", 1e6, 1e-5), "1e+06 1e-05"},
      {Sprintf("%v", bytes), "[5 255]"},
      {Sprintf("%x", bytes), "05ff"},
      {Sprintf("%v", std::vector<std::uint8_t>{}), "[]"},
      {Sprintf("%v %x", numbers, numbers), "[-1 26] [-1 1a]"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v|%s|%w", error, error, error), "boom|boom|boom"},
      {Sprintf("%v", Error{}), "<nil>"},
      {Sprintf("%q", "bad\tentry"), "\"bad\\tentry\""},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("ünï %s", "中文"), "ünï 中文"},
  });
}

TEST(SprintfTest, MisuseIsVisible) {
  ExpectAll({
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("50%"), "50%!(NOVERB)"},
  });
}

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  ExpectAll({
      {Quote(""), "\"\""},
      {Quote("bad\tentry"), "\"bad\\tentry\""},
      {Quote("say \"hi\" \\"), "\"say \\\"hi\\\" \\\\\""},
      {Quote("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {Quote(std::string("\x00\x01\x1f\x7f", 4)), "\"\\x00\\x01\\x1f\\x7f\""},
      {Quote("\xff"), "\"\\xff\""},
      {Quote("\xe4\xb8"), "\"\\xe4\\xb8\""},          // truncated
      {Quote("\xc0\xaf"), "\"\\xc0\\xaf\""},          // overlong '/'
      {Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},  // surrogate
      {Quote("中文 é ✓ 😀"), "\"中文 é ✓ 😀\""},
      {Quote("\u0085"), "\"\\u0085\""},
      {Quote("a\u00a0b"), "\"a\\u00a0b\""},
      {Quote("\u00ad"), "\"\\u00ad\""},
      {Quote("\u200b\u2028\u202e"), "\"\\u200b\\u2028\\u202e\""},
      {Quote("\u3000"), "\"\\u3000\""},
      {Quote("\ufeff"), "\"\\ufeff\""},
      {Quote("\ue000"), "\"\\ue000\""},
      {Quote("\U000F0000"), "\"\\U000f0000\""},
      {Quote("\U0010FFFF"), "\"\\U0010ffff\""},
  });
}

TEST(DurationTextTest, MatchesTheShortForm) {
  ExpectAll({
      {DurationText(0ns), "0s"},
      {DurationText(1ns), "1ns"},
      {DurationText(10ns), "10ns"},
      {DurationText(999ns), "999ns"},
      {DurationText(1us), "1\u00b5s"},
      {DurationText(1500ns), "1.5\u00b5s"},
      {DurationText(1500us), "1.5ms"},
      {DurationText(200ms), "200ms"},
      {DurationText(999'999'999ns), "999.999999ms"},
      {DurationText(1s), "1s"},
      {DurationText(5s), "5s"},
      {DurationText(1500ms), "1.5s"},
      {DurationText(90s), "1m30s"},
      {DurationText(61900ms), "1m1.9s"},
      {DurationText(2h), "2h0m0s"},
      {DurationText(1h + 2min + 3500ms), "1h2m3.5s"},
      {DurationText(1'000'000'001ns), "1.000000001s"},
      {DurationText(-1500ms), "-1.5s"},
      {DurationText(-1ns), "-1ns"},
      {DurationText(Duration::max()), "2562047h47m16.854775807s"},
      {DurationText(Duration::min()), "-2562047h47m16.854775808s"},
      {Sprintf("%v", std::chrono::minutes(3)), "3m0s"},
  });
}

TEST(MillisecondsTest, TruncatesTowardsZero) {
  EXPECT_EQ(Milliseconds(1'999'999ns), 1);
  EXPECT_EQ(Milliseconds(-1'999'999ns), -1);
  EXPECT_EQ(Milliseconds(2s), 2000);
  EXPECT_EQ(Milliseconds(999us), 0);
}

TEST(ErrorfTest, WrapsTheFirstW) {
  const Error root("connection refused");
  const Error middle = Errorf("dial %s: %w", "127.0.0.1:19731", root);
  const Error top = Errorf("connect after %v: %w", 2s, middle);

  EXPECT_EQ(top.Text(), "connect after 2s: dial 127.0.0.1:19731: connection refused");
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, middle));
  EXPECT_TRUE(top.Cause().SameAs(middle));
  EXPECT_FALSE(Is(top, Error("connection refused")));
}

TEST(ErrorfTest, WithoutWTheErrorIsFresh) {
  const Error root("refused");
  const Error described = Errorf("failed: %v", root);
  EXPECT_EQ(described.Text(), "failed: refused");
  EXPECT_FALSE(described.Cause());
  EXPECT_FALSE(Is(described, root));

  const Error plain = Errorf("no port");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.Text(), "no port");
}

TEST(ErrorfTest, OnlyTheFirstWIsTheCause) {
  const Error first("first");
  const Error second("second");
  const Error both = Errorf("%w, %w", first, second);
  EXPECT_EQ(both.Text(), "first, second");
  EXPECT_TRUE(Is(both, first));
  EXPECT_FALSE(Is(both, second));
}

}  // namespace
}  // namespace brae::base
