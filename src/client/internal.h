#pragma once
// Small helpers shared by the client's own files; not part of its interface.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "entry/listener.h"

namespace brae::client {

// The registration id suffix of fallback and rescue lines.
inline constexpr std::string_view kPrevSuffix = "~prev";

inline std::int64_t unixSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// An origin as the client keeps it: no surrounding white space, no trailing "/".
inline std::string trimOrigin(std::string_view text) {
  text = base::TrimSpace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

inline void addCounters(entry::Counters& sum, const entry::Counters& step) {
  sum.Up += step.Up;
  sum.Down += step.Down;
  sum.Conns += step.Conns;
  sum.Errors += step.Errors;
}

}  // namespace brae::client
