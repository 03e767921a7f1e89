// The places of the line watch, the service line, reachability probes and usage reports. Their
// own parts fill them in; until then they keep the client's behaviour plain: no watch, no
// service line, no reports.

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

base::Error Client::StartReporting(const std::string& /*origin*/, const std::string& /*device*/,
                                   const std::string& token) {
  std::lock_guard lock(reportMu_);
  reportToken_ = token;
  return {};
}

void Client::StopReporting() {}

std::string Client::Account() const {
  return R"({"signed_in":false,"used_bytes":0,"quota_bytes":0,"throttle_mbps":0,)"
         R"("over_quota":false,"blocked":false,"subscription":"","usage_source":""})";
}

void Client::ApplyConfigExtra(const std::string& /*extra*/) {}

}  // namespace brae::client
