#pragma once
// Fixed values of the program entry.

#include <chrono>

namespace brae::app {

inline constexpr const char* kControlHost = "127.0.0.1";
inline constexpr int kControlPort = 19731;
inline constexpr const char* kStatePath = "/api/state";
inline constexpr auto kProbeTimeout = std::chrono::milliseconds(800);
inline constexpr auto kShutdownGrace = std::chrono::seconds(2);

}  // namespace brae::app
