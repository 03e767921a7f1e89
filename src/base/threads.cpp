/*
 * Names the calling thread on Linux, cutting the name to 15 bytes. Elsewhere the call does
 * nothing.
 */
#include "base/threads.h"

#include <string>

#ifdef __linux__
#include <pthread.h>
#endif

namespace brae::base {

void NameThread(std::string_view name) {
#ifdef __linux__
  constexpr std::size_t kMaxName = 15;
  const std::string kept(name.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
#else
  (void)name;
#endif
}

}  // namespace brae::base
