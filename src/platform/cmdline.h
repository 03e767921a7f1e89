#pragma once
// Windows command lines: one string that the child's C runtime splits back into arguments
// (the rules of CommandLineToArgvW). Pure text work, so it is tested on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace brae::platform {

// One argument, quoted only when it needs to be, so that the child receives it unchanged:
// blanks and quotes survive, and backslashes stay literal except before a quote.
std::string QuoteWindowsArgument(std::string_view argument);

// The whole command line: the program as the first word (quoted when it holds a blank; no
// escapes are possible there, so it must not contain a quote), then each argument quoted.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace brae::platform
