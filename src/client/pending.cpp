// The places of the line watch, policy packs and configuration extras. Their own parts fill
// them in; until then they keep the client's behaviour plain: no watch, no packs, no extras.

#include "client/client.h"

namespace brae::client {

void Client::armWatch() {}

void Client::stopWatch() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(watchMu_);
    cancel = std::exchange(watchCancel_, nullptr);
  }
  if (cancel) cancel();
}

std::string Client::currentPrefer() const {
  std::lock_guard lock(reportMu_);
  return prefer_.empty() ? std::string("hy2") : prefer_;
}

std::pair<std::string, base::Error> Client::switchOrKeep(const std::string& prefer) {
  auto result = SwitchToAnotherNode(prefer);
  if (result.second && prefer != "hy2") return SwitchToAnotherNode("hy2");
  return result;
}

void Client::ApplyConfigExtra(const std::string& /*extra*/) {}

}  // namespace brae::client
