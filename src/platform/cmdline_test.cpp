#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace brae::platform {
namespace {

// How the child's C runtime splits its command line (CommandLineToArgvW): 2n backslashes
// before a quote give n and the quote toggles quoting; 2n+1 give n and a literal quote; other
// backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program: up to the first blank outside quotes, quotes dropped, no escapes.
  std::string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  args.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, QuotingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Program Files\app)", R"("C:\Program Files\app")"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // no blank: backslashes stay as they are
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // before the closing quote they are doubled
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
      {"以太网 2", "\"以太网 2\""},
      {"-Command", "-Command"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(QuoteWindowsArgument(arg), want) << arg;
}

TEST(WindowsCommandLine, ArgumentsComeBackWhole) {
  const std::vector<std::string> args = {
      "-NoProfile", "-Command", "(Get-NetRoute -DestinationPrefix '0.0.0.0/0').InterfaceAlias",
      "", " ", "\"", "\\", "\\\\", "a\\", "a b\\", "\\\"", "x\"y z\"", "tab\tand\nnewline", "%PATH%", "^&|<>"};
  const auto line = WindowsCommandLine(R"(C:\Program Files\Brae\brae.exe)", args);
  std::vector<std::string> want = {R"(C:\Program Files\Brae\brae.exe)"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(SplitCommandLine(line), want) << line;
}

TEST(WindowsCommandLine, ProgramIsQuotedOnlyWithBlanks) {
  EXPECT_EQ(WindowsCommandLine("powershell", {"-NoProfile"}), "powershell -NoProfile");
  EXPECT_EQ(WindowsCommandLine(R"(C:\A B\x.exe)", {}), R"("C:\A B\x.exe")");
  EXPECT_EQ(WindowsCommandLine(R"(C:\dir\x.exe)", {"a b"}), R"(C:\dir\x.exe "a b")");
}

}  // namespace
}  // namespace brae::platform
