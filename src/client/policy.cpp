// The signed policy pack on the client: its pull with an entity tag, its check against the
// built-in key, and what it changes: node weights and new nodes, the preferred protocol and the
// ranges that bypass the tunnel.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "client/client.h"
#include "client/internal.h"
#include "engine/engine.h"
#include "httpc/httpc.h"
#include "policy/policy.h"

namespace brae::client {
namespace {

constexpr std::size_t kPolicyBodyLimit = 8192;

// Whether the pack's expiry time has passed at `now`; a pack without one counts as expired.
bool expired(const policy::Time& expires, SystemClock::time_point now) {
  if (expires.IsZero()) return true;
  const auto since = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::int64_t nowSeconds = seconds.count();
  return nowSeconds > expires.unix_seconds || (nowSeconds == expires.unix_seconds && nanos > expires.nanos);
}

// The pack when it is signed by `key` and not expired.
base::Result<policy::Pack> checkedPack(std::string_view text, const std::string& key, SystemClock::time_point now) {
  if (key.size() != 32) return base::Error("client: policy public key is not installed");
  auto pack = policy::Unmarshal(text, key);
  if (!pack.ok()) return pack.error();
  if (expired(pack->expires_at, now)) return base::Error("client: policy pack is expired");
  return pack;
}

bool inFleet(const std::vector<engine::NodeSpec>& fleet, const std::string& id) {
  return std::any_of(fleet.begin(), fleet.end(), [&](const engine::NodeSpec& node) { return node.id == id; });
}

}  // namespace

void Client::pullPolicy(const base::Context& ctx, const httpc::Client& http, const std::string& origin) {
  httpc::Request request{.url = origin + "/v1/policy", .bodyLimit = kPolicyBodyLimit};
  if (!base::ParseURL(request.url).ok()) return;
  {
    std::lock_guard lock(reportMu_);
    if (!policyETag_.empty()) request.headers.emplace_back("If-None-Match", policyETag_);
    if (!reportToken_.empty()) request.headers.emplace_back("Authorization", "Bearer " + reportToken_);
  }
  const auto response = http.Do(request, ctx);
  if (!response.ok() || response->status == 304 || response->status >= 300) return;
  if (auto err = ApplyPolicyPack(response->body)) {
    // The pack changes nothing; the log says why, since a rejected pack is an operator's fault.
    base::Diag("policy: pack not applied: " + err.Text());
    return;
  }
  if (const std::string tag = response->Header("ETag"); !tag.empty()) {
    std::lock_guard lock(reportMu_);
    policyETag_ = tag;
  }
}

std::string Client::policyKey() const {
  std::lock_guard lock(reportMu_);
  return policyPub_;
}

base::Error Client::verifyPack(std::string_view text) const {
  return checkedPack(text, policyKey(), clock()).error();
}

base::Error Client::ApplyPolicyPack(std::string_view text) {
  // What applies is the decoded pack that was checked, so nothing unsigned can slip in.
  auto pack = checkedPack(text, policyKey(), clock());
  if (!pack.ok()) return pack.error();
  if (!pack->nodes || pack->nodes->empty()) return base::Error("client: policy pack has no nodes");
  if (auto err = checkInit()) return err;

  std::lock_guard fleetLock(fleetMu_);
  CredentialMap creds;
  std::vector<engine::NodeSpec> current;
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    creds = creds_;
    current = fleet_;
    remote = fleetRemote_;
  }
  if (current.empty()) current = eng_->Nodes();

  std::map<std::string, engine::NodeSpec> byID;
  std::vector<std::string> order;
  for (const auto& node : current) {
    if (!byID.contains(node.id)) order.push_back(node.id);
    byID.emplace(node.id, node);
  }
  for (const policy::Node& node : *pack->nodes) {
    if (node.id.empty() || node.entry.empty() || !node.protocols || node.protocols->empty()) continue;
    const auto held = byID.find(node.id);
    if (remote) {
      // A fleet from the control plane keeps its nodes; the pack only weighs them.
      if (held != byID.end()) held->second.weight = node.weight;
      continue;
    }
    if (held == byID.end()) {
      if (!creds.contains(node.id)) continue;  // no secrets: the node could not be dialled
      order.push_back(node.id);
    }
    engine::NodeSpec& taken = byID[node.id];
    taken.id = node.id;
    taken.entry = node.entry;
    taken.region = node.region;
    taken.asn = node.asn;
    taken.protocols = *node.protocols;
    taken.weight = node.weight;
  }
  if (byID.empty()) return base::Error("client: policy pack had no usable nodes");

  std::vector<engine::NodeSpec> fleet;
  for (const auto& id : order) fleet.push_back(byID.at(id));
  if (auto err = setFleetLocked(fleet, remote)) return err;

  const std::string before = currentPrefer();
  const std::string& prefer = pack->rules.prefer;
  if (prefer == "hy2" || prefer == "reality") setPrefer(prefer);
  if (!pack->rules.bypass.empty()) {
    // A bad list keeps the previous one; the rest of the pack still applies.
    if (auto ranges = policy::NormalizeBypass(pack->rules.bypass); ranges.ok()) {
      setBypass(*ranges);
    } else {
      base::Diag("policy: bypass list not applied: " + ranges.error().Text());
    }
  }

  const engine::Status status = eng_->Status();
  if (status.state != engine::State::kConnected && status.state != engine::State::kSwitching) return {};
  const bool regularLine = !status.node.ends_with(kPrevSuffix);
  const bool lineLeft = regularLine && !inFleet(fleet, status.node);
  const bool preferMoved = !prefer.empty() && prefer != before;
  if (!lineLeft && !preferMoved) return {};
  return switchOrKeep(currentPrefer()).second;
}

void Client::setPrefer(const std::string& prefer) {
  std::lock_guard lock(reportMu_);
  prefer_ = prefer;
}

void Client::setBypass(const std::vector<std::string>& list) {
  std::lock_guard lock(reportMu_);
  bypass_ = list;
}

std::string Client::Bypass() const {
  std::lock_guard lock(reportMu_);
  if (!bypass_) return "null";
  return base::EncodeJSON(nlohmann::ordered_json(*bypass_));
}

}  // namespace brae::client
