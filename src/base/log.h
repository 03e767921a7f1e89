#pragma once
// Diagnostics: single lines on standard error. There is no log file.

#include <string_view>

#include "base/format.h"

namespace brae::base {

// Writes `line` and a line feed to standard error in one write, so lines from several
// threads never interleave.
void Diag(std::string_view line);

// Like Diag, behind a local date-and-time prefix "2006/01/02 15:04:05 ".
void DiagStamped(std::string_view line);

template <typename... Args>
void Diagf(std::string_view format, const Args&... args) {
  Diag(Sprintf(format, args...));
}

}  // namespace brae::base
