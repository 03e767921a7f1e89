#pragma once
// printf-style formatting with the placeholders the program's texts use:
//   %s text, %d integer, %q quoted text, %v default form (durations in short form),
//   %w an error's text, kept as the cause by Errorf, %x lower-case hex, %% a percent sign.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace brae::base {

using Duration = std::chrono::nanoseconds;

// One formatting argument; holds views, so it must not outlive the call it is made for.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}  // NOLINT
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  FormatArg(const char* text)  // NOLINT
      : value_(text != nullptr ? std::string_view(text) : std::string_view("<nil>")) {}
  FormatArg(bool flag) : value_(flag) {}  // NOLINT
  template <std::signed_integral T>
  FormatArg(T number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T number) : value_(static_cast<std::uint64_t>(number)) {}  // NOLINT
  FormatArg(double number) : value_(number) {}  // NOLINT
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : value_(std::chrono::duration_cast<Duration>(d)) {}
  FormatArg(const Error& error) : value_(&error) {}  // NOLINT
  FormatArg(const std::vector<std::uint8_t>& bytes) : value_(std::span<const std::uint8_t>(bytes)) {}  // NOLINT
  FormatArg(const std::vector<int>& numbers) : value_(std::span<const int>(numbers)) {}  // NOLINT

  using Value = std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double, Duration,
                             const Error*, std::span<const std::uint8_t>, std::span<const int>>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> packed{FormatArg(args)...};
  return FormatArgs(format, packed);
}

// Like Sprintf; the argument of the first %w becomes the cause of the returned error.
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> packed{FormatArg(args)...};
  return ErrorfArgs(format, packed);
}

// %q: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and invalid
// UTF-8, \uNNNN / \UNNNNNNNN for other non-printable characters; printable text as it is.
std::string Quote(std::string_view text);

// %v of a duration: "0s", "1.5ms", "200ms", "1µs", "5s", "1m30s", "2h0m0s".
std::string DurationText(Duration d);

// Whole milliseconds, truncated towards zero.
std::int64_t Milliseconds(Duration d);

}  // namespace brae::base
