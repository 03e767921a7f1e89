#pragma once
// Files of the data directory: atomic replacement, private modes.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brae::base {

// Creates the directory and its missing parents with mode 0700.
Error MakePrivateDir(const std::filesystem::path& dir);

// Writes `bytes` to "<path>.tmp" (mode 0600) and renames it over `path` (replacing it). The
// parent directory is created with mode 0700. On failure the old file stays as it was.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` over `path` in place (mode 0600), for the one file that is not replaced.
Error WriteFileInPlace(const std::filesystem::path& path, std::string_view bytes);

Result<std::string> ReadFile(const std::filesystem::path& path);

// The user's configuration directory: %APPDATA% on Windows; $XDG_CONFIG_HOME (absolute) or
// $HOME/.config elsewhere.
Result<std::filesystem::path> UserConfigDir();
// $TMPDIR or /tmp; %TEMP% on Windows.
std::filesystem::path TempDir();

// "brae" under the user's configuration directory, or under the temporary directory when
// there is none.
std::filesystem::path DataDir();

}  // namespace brae::base
