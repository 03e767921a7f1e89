/*
 * Writes diagnostic lines to standard error. Each line is built in full with its line feed, then
 * written and flushed under one process-wide mutex. DiagStamped adds a local time stamp formatted
 * with strftime in front.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace brae::base {

namespace {

std::mutex& StderrMutex() {
  static std::mutex mu;
  return mu;
}

// "2006/01/02 15:04:05 " in local time.
std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

}  // namespace

void Diag(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // The function-local static mutex is constructed on first use.
  std::lock_guard lock(StderrMutex());
  std::fwrite(buffer.data(), 1, buffer.size(), stderr);
  std::fflush(stderr);
}

void DiagStamped(std::string_view line) { Diag(LocalStamp().append(line)); }

}  // namespace brae::base
