/*
 * Registers string and bool flags against variables the caller owns, then Parse walks an argument
 * list and writes each value through the stored pointer, stopping at the first non-flag or after
 * "--". Flags sit in a map ordered by name, so Usage lists them alphabetically whatever the
 * registration order. Set is where parsed values are written and where given names are recorded.
 * Parse only finds names already registered, so registration must come first. Parse resets the
 * leftover arguments on each call but not the recorded names.
 */
#include "base/flags.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/format.h"

namespace brae::base {

namespace {

// The spellings strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view text) {
  // Each entry must match exactly, case included, so "tRUE" or " true" yields nullopt.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE",
                                                             "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

// A `quoted` word in the help names the flag's value and loses its quotes.
struct UsageParts {
  std::string value_name;
  std::string help;
};

// Takes the text between the first pair of backticks as the value name and drops only those two
// backticks from the help, so "the `url` of the service" gives "url" and "the url of the service".
// Without a complete pair, a string flag is named "string" and a bool gets no name.
UsageParts UnquoteUsage(const std::string& help, bool is_bool) {
  if (const auto open = help.find('`'); open != std::string::npos) {
    if (const auto close = help.find('`', open + 1); close != std::string::npos) {
      return {help.substr(open + 1, close - open - 1),
              help.substr(0, open) + help.substr(open + 1, close - open - 1) +
                  help.substr(close + 1)};
    }
  }
  return {is_bool ? "" : "string", help};
}

std::string IndentHelp(const std::string& help) {
  std::string out;
  for (const char c : help) {
    out.push_back(c);
    if (c == '\n') out.append("    \t");
  }
  return out;
}

}  // namespace

// The default is written into the target at once, so the variable holds it even if Parse never
// runs. Registering the same name twice prints a message and aborts.
void FlagSet::String(std::string* target, std::string name, std::string default_value,
                     std::string help) {
  *target = default_value;
  Flag flag;
  flag.string_target = target;
  flag.default_text = std::move(default_value);
  flag.help = std::move(help);
  if (!flags_.emplace(name, std::move(flag)).second) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string help) {
  *target = default_value;
  Flag flag;
  flag.is_bool = true;
  flag.bool_target = target;
  flag.default_text = default_value ? "true" : "false";
  flag.help = std::move(help);
  if (!flags_.emplace(name, std::move(flag)).second) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
}

// The name is recorded only after a successful write, so a rejected boolean neither changes the
// target nor counts for WasSet. Repeated names are stored once.
Error FlagSet::Set(const std::string& name, Flag& flag, std::string_view value) {
  if (flag.is_bool) {
    const std::optional<bool> parsed = ParseBool(value);
    if (!parsed) return Error("parse error");
    *flag.bool_target = *parsed;
  } else {
    flag.string_target->assign(value);
  }
  if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.push_back(name);
  return {};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t next = 0;
  // Every return goes through finish, so rest_ holds the arguments from `next` onward. Where
  // `next` stands at that moment decides whether the offending argument is kept: "---x" stays, but
  // an undefined "-nope" has already been stepped past.
  const auto finish = [&](ParseResult result) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return result;
  };
  const auto fail = [&](std::string text) {
    return finish({Outcome::kError, std::move(text)});
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++next;  // "--" ends the flags and is dropped
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // This check runs before `next` advances, which is why a badly formed argument remains in
    // Args().
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Sprintf("bad flag syntax: %s", arg));
    }
    ++next;

    std::optional<std::string> value;
    // The split is at the first "=" only, so "--api=a=b" gives "a=b" and "-api=" gives an empty
    // value. The search starts at 1 because index 0 was ruled out above.
    if (const auto equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      // "help" and "h" give kHelp only while undefined; a program that defines one gets it parsed
      // as an ordinary flag.
      if (name == "help" || name == "h") return finish({Outcome::kHelp, {}});
      return fail(Sprintf("flag provided but not defined: -%s", name));
    }
    Flag& flag = found->second;

    if (flag.is_bool) {
      // A bool never takes the next argument, so "-window false" leaves "false" behind.
      if (!value) value = "true";
      if (const Error err = Set(name, flag, *value)) {
        return fail(Sprintf("invalid boolean value %q for -%s: %s", *value, name, err.Text()));
      }
      continue;
    }
    if (!value) {
      if (next == args.size()) return fail(Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like, so "-api -window=false" sets api to
      // "-window=false".
      value = args[next++];
    }
    if (const Error err = Set(name, flag, *value)) {
      return fail(Sprintf("invalid value %q for flag -%s: %s", *value, name, err.Text()));
    }
  }
  return finish({});
}

bool FlagSet::WasSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? std::string("Usage:\n") : "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    const UsageParts parts = UnquoteUsage(flag.help, flag.is_bool);
    std::string line = "  -" + name;
    // Only a bool can lack a value name, because a string flag without backticks is named
    // "string". So the 4-character test below holds just for one-letter bools such as "  -q".
    if (!parts.value_name.empty()) line += " " + parts.value_name;
    // A one-letter flag without a value name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentHelp(parts.help);
    // A bool shows its default only when true, and a string only when non-empty, through %q so
    // that inner quotes are escaped.
    if (flag.is_bool && flag.default_text == "true") {
      line += " (default true)";
    } else if (!flag.is_bool && !flag.default_text.empty()) {
      line += Sprintf(" (default %q)", flag.default_text);
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace brae::base
