#include "app/quit.h"

#include <httplib.h>

#include <thread>

#include "app/constants.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

httplib::Client controlClient(const std::string& host, int port) {
  httplib::Client client(host, port);
  client.set_connection_timeout(kProbeTimeout);
  client.set_read_timeout(std::chrono::seconds(10));
  client.set_write_timeout(std::chrono::seconds(10));
  return client;
}

bool answering(const std::string& host, int port) {
  auto probe = controlClient(host, port);
  probe.set_read_timeout(kProbeTimeout);
  return static_cast<bool>(probe.Get(kStatePath));
}

// Where the process cannot be watched (an elevated instance seen from a normal one), its
// control port closing is the last sign of it that can be seen from here.
base::Error waitUntilSilent(const std::string& host, int port, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (answering(host, port)) {
    if (std::chrono::steady_clock::now() >= deadline) return base::Errorf("quit: %s:%d still answers", host, port);
    std::this_thread::sleep_for(kPoll);
  }
  return {};
}

}  // namespace

base::Result<std::optional<std::int64_t>> askToQuit(const std::string& host, int port) {
  auto client = controlClient(host, port);
  const auto answer = client.Post("/api/quit", "{}", "application/json");
  if (!answer) {
    if (answer.error() == httplib::Error::Connection) return std::optional<std::int64_t>();
    return base::Errorf("quit: %s:%d: %s", host, port, httplib::to_string(answer.error()));
  }
  if (answer->status != 200) return base::Errorf("quit: %s:%d answered %d", host, port, answer->status);
  const auto body = base::DecodeJSONObject(answer->body);
  const auto* pid = body ? base::FindMember(*body, "pid") : nullptr;
  if (pid == nullptr || !pid->is_number_integer()) {
    return base::Errorf("quit: %s:%d: no process id in %q", host, port, answer->body);
  }
  return std::optional<std::int64_t>(pid->get<std::int64_t>());
}

base::Result<bool> quitRunning(const std::string& host, int port, std::chrono::milliseconds patience) {
  const auto asked = askToQuit(host, port);
  if (!asked.ok()) return asked.error();
  if (!*asked) return false;
  const auto ended = platform::WaitForProcessEnd(**asked, patience);
  if (!ended.ok()) {
    if (auto err = waitUntilSilent(host, port, patience)) return err;
    return true;
  }
  if (!*ended) return base::Errorf("quit: process %d still runs after %v", **asked, patience);
  return true;
}

}  // namespace brae::app
