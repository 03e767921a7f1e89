/*
 * Implements printf-style formatting over a list of typed arguments. Format scans the pattern,
 * takes one argument per verb in order, and hands it to the Put overload for the argument's type.
 * An unknown verb, a missing argument or leftover arguments are written inline as "%!" markers
 * instead of failing. Format also records the first %w that receives an error, so that ErrorfArgs
 * can attach that error as the cause. Quote and DurationText build the %q and duration texts and
 * can also be called directly.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "base/text.h"

namespace brae::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Common characters of the categories C* and Z* (other than the ASCII space); shown escaped so
// that a quoted text never hides what it holds.
constexpr RuneRange kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xF0000, 0x10FFFF},
};

// The mask matches U+FFFE and U+FFFF in every plane; for example 0x1FFFE & 0xFFFE is 0xFFFE.
// Otherwise a linear scan of the inclusive ranges decides.
bool IsPrintable(char32_t rune) {
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // the noncharacters U+xFFFE and U+xFFFF
  for (const RuneRange& range : kNonPrintable) {
    if (rune >= range.first && rune <= range.last) return false;
  }
  return true;
}

// Emits exactly `width` lower-case hex digits, most significant nibble first and zero-padded, so
// 0x7 at width 2 gives "07". Bits above the width are dropped.
void AppendHex(std::string& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

template <typename Number>
std::string NumberText(Number number, int base = 10) {
  // 72 bytes hold a 64-bit value in base 2, which is 64 digits, plus a minus sign.
  char buffer[72];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), number, base);
  return std::string(buffer, result.ptr);
}

std::string DoubleText(double value, std::chars_format form) {
  char buffer[400];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value, form);
  return std::string(buffer, result.ptr);
}

// Like Go's %v: the shortest digits that read back to the same value, in exponent form when
// the decimal exponent is below -4 or at least 6.
std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  // Zero goes straight to fixed form, which keeps the sign of a negative zero.
  if (value == 0) return DoubleText(value, std::chars_format::fixed);
  // to_chars without a precision gives the shortest digits that round-trip, and the exponent is
  // read back from that text. 1234567.0 gives "1.234567e+06", exponent 6, so the scientific text
  // is returned. 0.5 has exponent -1 and falls through to "0.5".
  const std::string scientific = DoubleText(value, std::chars_format::scientific);
  const std::size_t e = scientific.find('e');
  const char* digits = scientific.data() + e + 1;
  if (*digits == '+') ++digits;
  int exponent = 0;
  std::from_chars(digits, scientific.data() + scientific.size(), exponent);
  if (exponent < -4 || exponent >= 6) return scientific;
  return DoubleText(value, std::chars_format::fixed);
}

// Takes the lowest `digits` decimal digits off `value` and returns them as ".ddd" without
// trailing zeros, or "" when they are all zero.
std::string Fraction(std::uint64_t& value, int digits) {
  // Digits come out least significant first and are kept only from the first nonzero one, which
  // drops trailing zeros. For example, 1500000 with 6 digits yields ".5" and leaves 1 in value.
  std::string text;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    value /= 10;
    significant = significant || digit != '0';
    if (significant) text.insert(text.begin(), digit);
  }
  if (significant) text.insert(text.begin(), '.');
  return text;
}

template <typename Number>
std::string NumberList(std::span<const Number> numbers, int base) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ' ';
    out += NumberText(numbers[i], base);
  }
  out += ']';
  return out;
}

// Reinterprets the bytes as characters without copying, so the view lives only as long as the
// span's data.
std::string_view Bytes(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each Put appends `value` under `verb`; false when the verb does not apply to the type.
bool Put(std::string& out, char verb, std::string_view text) {
  switch (verb) {
    case 'v':
    case 's': out += text; return true;
    case 'q': out += Quote(text); return true;
    case 'x': out += HexEncode(text); return true;
    default: return false;
  }
}

bool Put(std::string& out, char verb, bool flag) {
  if (verb != 'v' && verb != 's') return false;
  out += flag ? "true" : "false";
  return true;
}

bool Put(std::string& out, char verb, std::int64_t number) {
  switch (verb) {
    case 'v':
    case 'd': out += NumberText(number); return true;
    case 'x': out += NumberText(number, 16); return true;
    default: return false;
  }
}

bool Put(std::string& out, char verb, std::uint64_t number) {
  switch (verb) {
    case 'v':
    case 'd': out += NumberText(number); return true;
    case 'x': out += NumberText(number, 16); return true;
    default: return false;
  }
}

bool Put(std::string& out, char verb, double number) {
  if (verb != 'v') return false;
  out += FloatText(number);
  return true;
}

bool Put(std::string& out, char verb, Duration duration) {
  switch (verb) {
    case 'v':
    case 's': out += DurationText(duration); return true;
    // %d of a duration prints the raw nanosecond count, so 1.5 ms prints as 1500000.
    case 'd': out += NumberText(static_cast<std::int64_t>(duration.count())); return true;
    default: return false;
  }
}

// An empty error prints "<nil>" under any verb, before the verb is checked.
bool Put(std::string& out, char verb, const Error* error) {
  if (error == nullptr || !*error) {
    out += "<nil>";
    return true;
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'w': out += error->Text(); return true;
    case 'q': out += Quote(error->Text()); return true;
    default: return false;
  }
}

bool Put(std::string& out, char verb, std::span<const std::uint8_t> bytes) {
  switch (verb) {
    case 'v':
    case 'd': out += NumberList(bytes, 10); return true;
    case 'x': out += HexEncode(Bytes(bytes)); return true;
    case 's': out += Bytes(bytes); return true;
    case 'q': out += Quote(Bytes(bytes)); return true;
    default: return false;
  }
}

bool Put(std::string& out, char verb, std::span<const int> numbers) {
  switch (verb) {
    case 'v':
    case 'd': out += NumberList(numbers, 10); return true;
    case 'x': out += NumberList(numbers, 16); return true;
    default: return false;
  }
}

struct TypeName {
  std::string_view operator()(std::string_view) const { return "string"; }
  std::string_view operator()(bool) const { return "bool"; }
  std::string_view operator()(std::int64_t) const { return "int"; }
  std::string_view operator()(std::uint64_t) const { return "uint"; }
  std::string_view operator()(double) const { return "float"; }
  std::string_view operator()(Duration) const { return "duration"; }
  std::string_view operator()(const Error*) const { return "error"; }
  std::string_view operator()(std::span<const std::uint8_t>) const { return "bytes"; }
  std::string_view operator()(std::span<const int>) const { return "ints"; }
};

// "type=value" as the markers for misused arguments show it.
std::string Described(const FormatArg& arg) {
  // Every Put overload accepts 'v', so the value part is always written.
  std::string text(std::visit(TypeName{}, arg.value()));
  text += '=';
  std::visit([&](const auto& value) { Put(text, 'v', value); }, arg.value());
  return text;
}

struct Formatted {
  std::string text;
  std::optional<std::size_t> wrapped;  // index of the argument of the first %w
};

// `next` counts the arguments consumed, and %% consumes none. Sprintf("%d", "x") gives
// "%!d(string=x)", Sprintf("%s") gives "%!s(MISSING)", and Sprintf("a", 1) gives "a%!(EXTRA
// int=1)".
Formatted Format(std::string_view format, std::span<const FormatArg> args) {
  Formatted result;
  std::string& out = result.text;
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < format.size();) {
    const std::size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) {
      out += format.substr(pos);
      break;
    }
    out += format.substr(pos, percent - pos);
    // A lone trailing "%" has no verb character, so the marker is written and scanning ends.
    if (percent + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one character, decoded so that a stray "%é" stays valid UTF-8.
    const std::size_t verb_size = DecodeRune(format.substr(percent + 1)).size;
    const std::string_view verb_text = format.substr(percent + 1, verb_size);
    pos = percent + 1 + verb_size;
    // A multi-byte verb becomes '\0', which Put accepts only for an empty error. It is therefore
    // reported with its full text, as in "%!é(int=1)".
    const char verb = verb_size == 1 ? verb_text.front() : '\0';
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next];
    // Only the first %w is recorded, and only when its argument holds an error. `next` is read
    // before the increment below, so it is that argument's index.
    if (verb == 'w' && !result.wrapped && std::holds_alternative<const Error*>(arg.value())) {
      result.wrapped = next;
    }
    ++next;
    const auto put = [&](const auto& value) { return Put(out, verb, value); };
    const bool done = std::visit(put, arg.value());
    if (!done) {
      out += "%!";
      out += verb_text;
      out += '(';
      out += Described(arg);
      out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += Described(args[i]);
    }
    out += ')';
  }
  return result;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  return Format(format, args).text;
}

Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  Formatted formatted = Format(format, args);
  if (!formatted.wrapped) return Error(std::move(formatted.text));
  // std::get cannot throw here, because Format records an index only for an argument that holds an
  // error pointer.
  const Error* cause = std::get<const Error*>(args[*formatted.wrapped].value());
  return Error::Wrap(std::move(formatted.text), *cause);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    const char32_t rune = decoded.rune;
    // For undecodable input, the first byte is escaped as \xNN and then decoded.size bytes are
    // skipped.
    if (!decoded.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text.front()), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintable(rune)) {
      out += text.substr(0, decoded.size);
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            AppendHex(out, rune, 2);
          } else if (rune <= 0xFFFF) {
            out += "\\u";
            AppendHex(out, rune, 4);
          } else {
            out += "\\U";
            AppendHex(out, rune, 8);
          }
      }
    }
    text.remove_prefix(decoded.size);
  }
  out += '"';
  return out;
}

// The same text as Go's time.Duration.String.
std::string DurationText(Duration d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation keeps the most negative duration representable.
  std::uint64_t value =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (value == 0) return "0s";
  std::string text;
  // Below one second a single unit is used, with a fraction. 1500000 ns is at least 1'000'000, so
  // it takes "ms" with 6 fraction digits and gives "1.5ms".
  if (value < 1'000'000'000) {
    std::string_view unit;
    int digits = 0;
    if (value < 1'000) {
      unit = "ns";
    } else if (value < 1'000'000) {
      unit = "\xC2\xB5s";  // micro sign, UTF-8
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    const std::string fraction = Fraction(value, digits);
    text = NumberText(value) + fraction + std::string(unit);
  } else {
    // From one second up, the nanoseconds become the fraction of the seconds, and then minutes and
    // hours are peeled off by 60. 90 s gives "30s" and then "1m30s". 7200 s gives "2h0m0s",
    // because minutes and seconds are written even when zero.
    const std::string fraction = Fraction(value, 9);
    text = NumberText(value % 60) + fraction + "s";
    value /= 60;
    if (value > 0) {
      text = NumberText(value % 60) + "m" + text;
      value /= 60;
      if (value > 0) text = NumberText(value) + "h" + text;
    }
  }
  // The sign is added once in front, so -1.5 ms gives "-1.5ms".
  return negative ? "-" + text : text;
}

std::int64_t Milliseconds(Duration d) {
  // For example, -1500000 ns gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace brae::base
