#pragma once
// The text form of the few GVariant values that `gsettings` prints and accepts: strings,
// string arrays and integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brae::platform::gvariant {

std::optional<std::string> ParseString(std::string_view text);
std::optional<std::vector<std::string>> ParseStringArray(std::string_view text);
std::optional<std::int64_t> ParseInt(std::string_view text);

// In single quotes with escapes, so that `gsettings set` reads it back exactly.
std::string String(std::string_view value);
std::string StringArray(const std::vector<std::string>& values);

}  // namespace brae::platform::gvariant
