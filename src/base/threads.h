#pragma once
// Names of the program's threads, for diagnostics.

#include <string_view>

namespace brae::base {

// Names the calling thread, as ps, /proc and debuggers show it (Linux keeps 15 bytes);
// elsewhere it does nothing. New threads start with their creator's name.
void NameThread(std::string_view name);

}  // namespace brae::base
