#pragma once
// Command-line flags the usual way: -name and --name alike; -name=value or -name value; a bool
// is set by -name alone or -name=true|false; parsing stops at the first non-flag or after "--".

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brae::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointers must outlive Parse(); they receive the default now and the value on Parse().
  void String(std::string* target, std::string name, std::string default_value, std::string help);
  void Bool(bool* target, std::string name, bool default_value, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError: "flag provided but not defined: -x" and the like
  };
  // `args` excludes the program name.
  ParseResult Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Which flags were given on the command line.
  bool WasSet(std::string_view name) const;

  // "Usage of <program>:\n" then each flag in name order: "  -name type\n    \thelp\n",
  // a bool without type, with " (default true)" when its default is true.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* string_target = nullptr;
    bool* bool_target = nullptr;
    std::string default_text;
    std::string help;
  };
  Error Set(const std::string& name, Flag& flag, std::string_view value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
};

}  // namespace brae::base
