/*
 * Tests FlagSet on a fixed program of four flags, built fresh for each case so that no values
 * carry over between parses. It checks the defaults stored at registration and a table of argument
 * lists, comparing outcome, error text, two flag values and the leftover arguments. It also checks
 * the accepted boolean spellings, WasSet, and the exact Usage text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brae::base {
namespace {

using Outcome = FlagSet::Outcome;
using Args = std::vector<std::string>;

// The flags of a small program, with their defaults.
struct Program {
  // Registration runs in the constructor body, after the in-class initializers below, so these
  // defaults overwrite the opposite values those initializers set.
  Program() {
    flags.String(&api, "api", "https://api.example", "the `url` of the service");
    flags.String(&profile, "profile", "", "profile to load");
    flags.Bool(&window, "window", true, "show the window");
    flags.Bool(&verbose, "verbose", false, "log more");
  }

  FlagSet flags{"brae"};
  std::string api;
  std::string profile;
  // These start opposite to the registered defaults, so DefinitionsStoreDefaults passes only if
  // registration wrote through the pointers.
  bool window = false;
  bool verbose = true;
};

TEST(FlagsTest, DefinitionsStoreDefaults) {
  const Program program;
  EXPECT_EQ(program.api, "https://api.example");
  EXPECT_EQ(program.profile, "");
  EXPECT_TRUE(program.window);
  EXPECT_FALSE(program.verbose);
}

TEST(FlagsTest, ParsesArgumentLists) {
  struct Case {
    Args args;
    Outcome outcome;
    std::string error;
    std::string api;
    bool window;
    Args rest;
  };
  const std::string kApi = "https://api.example";
  // Each row gives the arguments, then the expected outcome, error, api, window and leftover
  // arguments. Note that "-window false" leaves "false" unparsed and a plain word stops parsing,
  // so later flags end up in the rest. Only the first "--" is dropped. A syntax error keeps its
  // argument in the rest, while an undefined flag does not.
  const Case cases[] = {
      {{}, Outcome::kOk, "", kApi, true, {}},
      {{"-window=false"}, Outcome::kOk, "", kApi, false, {}},
      {{"--window=false"}, Outcome::kOk, "", kApi, false, {}},
      {{"-window=0", "-window"}, Outcome::kOk, "", kApi, true, {}},
      {{"-api", "x"}, Outcome::kOk, "", "x", true, {}},
      {{"-api=x"}, Outcome::kOk, "", "x", true, {}},
      {{"--api", "x"}, Outcome::kOk, "", "x", true, {}},
      {{"--api=a=b"}, Outcome::kOk, "", "a=b", true, {}},
      {{"-api="}, Outcome::kOk, "", "", true, {}},
      {{"-api", "-window=false"}, Outcome::kOk, "", "-window=false", true, {}},
      {{"-api", "x", "-api", "y"}, Outcome::kOk, "", "y", true, {}},
      {{"-window", "false"}, Outcome::kOk, "", kApi, true, {"false"}},
      {{"-window=false", "run", "-api", "x"}, Outcome::kOk, "", kApi, false, {"run", "-api", "x"}},
      {{"-", "-api", "x"}, Outcome::kOk, "", kApi, true, {"-", "-api", "x"}},
      {{"--", "-api", "x"}, Outcome::kOk, "", kApi, true, {"-api", "x"}},
      {{"-api", "x", "--", "--"}, Outcome::kOk, "", "x", true, {"--"}},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope", kApi, true, {}},
      {{"--nope=1", "rest"}, Outcome::kError, "flag provided but not defined: -nope", kApi, true,
       {"rest"}},
      {{"-api"}, Outcome::kError, "flag needs an argument: -api", kApi, true, {}},
      {{"-window=maybe"}, Outcome::kError, R"(invalid boolean value "maybe" for -window: parse error)",
       kApi, true, {}},
      {{"-window="}, Outcome::kError, R"(invalid boolean value "" for -window: parse error)", kApi,
       true, {}},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x", kApi, true, {"---x"}},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", kApi, true, {"-=x"}},
      {{"-h"}, Outcome::kHelp, "", kApi, true, {}},
      {{"-help"}, Outcome::kHelp, "", kApi, true, {}},
      {{"--help", "x"}, Outcome::kHelp, "", kApi, true, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Program per row, since Parse would otherwise start from values left by the previous
    // row.
    Program program;
    const FlagSet::ParseResult result = program.flags.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(program.api, c.api);
    EXPECT_EQ(program.window, c.window);
    EXPECT_EQ(program.flags.Args(), c.rest);
  }
}

TEST(FlagsTest, AcceptsTheUsualBooleanSpellings) {
  struct Case {
    std::string text;
    bool value;
  };
  const Case cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Program program;
    // Starting from the opposite value makes a parse that writes nothing fail the check.
    program.verbose = !c.value;
    ASSERT_EQ(program.flags.Parse({"-verbose=" + c.text}).outcome, Outcome::kOk);
    EXPECT_EQ(program.verbose, c.value);
  }
  // Mixed case, extra digits and a leading space all fall outside the exact spelling list.
  for (const std::string text : {"yes", "tRUE", "01", " true"}) {
    SCOPED_TRACE(text);
    Program program;
    EXPECT_EQ(program.flags.Parse({"-verbose=" + text}).outcome, Outcome::kError);
  }
}

TEST(FlagsTest, ADefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet flags("tool");
  bool help = false;
  // Once "help" is defined, "--help" sets it and returns kOk, while "-h" is still undefined and
  // still yields kHelp.
  flags.Bool(&help, "help", false, "show help");
  const FlagSet::ParseResult result = flags.Parse({"--help"});
  EXPECT_EQ(result.outcome, Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(flags.Parse({"-h"}).outcome, Outcome::kHelp);
}

TEST(FlagsTest, WasSetReportsOnlyGivenFlags) {
  Program program;
  // "--window=true" equals window's default yet still counts, since WasSet records the names
  // given, not changed values.
  ASSERT_EQ(program.flags.Parse({"-profile", "work", "--window=true"}).outcome, Outcome::kOk);
  EXPECT_TRUE(program.flags.WasSet("profile"));
  EXPECT_TRUE(program.flags.WasSet("window"));
  EXPECT_FALSE(program.flags.WasSet("api"));
  EXPECT_FALSE(program.flags.WasSet("verbose"));
  EXPECT_EQ(program.profile, "work");
}

TEST(FlagsTest, UsageListsFlagsInNameOrder) {
  const Program program;
  // The value name "url" comes from the backticks in api's help. Profile's empty default and
  // verbose's false default print no default.
  EXPECT_EQ(program.flags.Usage(),
            "Usage of brae:\n"
            "  -api url\n"
            "    \tthe url of the service (default \"https://api.example\")\n"
            "  -profile string\n"
            "    \tprofile to load\n"
            "  -verbose\n"
            "    \tlog more\n"
            "  -window\n"
            "    \tshow the window (default true)\n");
}

TEST(FlagsTest, UsageOfShortNamesAndMultiLineHelp) {
  FlagSet flags("tool");
  bool quiet = false;
  std::string out;
  std::string name;
  flags.Bool(&quiet, "q", false, "quiet");
  flags.String(&out, "o", "a \"b\"", "output\nfile");
  flags.String(&name, "n", "", "a `name`");
  // "-q" is a one-letter bool, so its help follows a tab on the same line. "-o" has the value name
  // "string", so its help starts a new line, its second help line gets the same indent, and its
  // default is quoted with the inner quotes escaped.
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -n name\n"
            "    \ta name\n"
            "  -o string\n"
            "    \toutput\n"
            "    \tfile (default \"a \\\"b\\\"\")\n"
            "  -q\tquiet\n");
}

}  // namespace
}  // namespace brae::base
