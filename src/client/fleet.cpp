// The fleet: which nodes are usable, installing them in the engine, the user's choice of line,
// and the lines that left the fleet, kept for a week as a last resort.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/client.h"
#include "client/internal.h"
#include "engine/engine.h"
#include "engine/node_json.h"
#include "nodedial/cert.h"

namespace brae::client {

const base::Error ErrNoFallback("client: no fallback line");

namespace {

using namespace std::chrono_literals;

constexpr auto kLastResortTimeout = 8s;

bool lists(const std::vector<std::string>& protocols, std::string_view protocol) {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

std::string keyOf(const engine::NodeSpec& node) { return node.id + "|" + node.entry; }

bool sameNode(const engine::NodeSpec& a, const engine::NodeSpec& b) {
  return a.id == b.id && a.entry == b.entry && a.region == b.region && a.asn == b.asn &&
         a.protocols == b.protocols && a.weight == b.weight && a.name == b.name;
}

bool sameNodes(const std::vector<engine::NodeSpec>& a, const std::vector<engine::NodeSpec>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameNode);
}

}  // namespace

std::vector<std::string> usableProtocols(const std::vector<std::string>& protocols,
                                         const std::string& password, const std::string& /*obfs*/,
                                         const std::string& publicKey, const std::string& /*shortID*/,
                                         const std::string& /*sni*/, const std::string& cert) {
  std::vector<std::string> usable;
  if (lists(protocols, "hy2") && !password.empty() && !cert.empty()) usable.emplace_back("hy2");
  if (realityEnabled && lists(protocols, "reality") && !password.empty() && !publicKey.empty()) {
    usable.emplace_back("reality");
  }
  return usable;
}

std::vector<std::string> dialableProtocols(const std::vector<std::string>& protocols,
                                           const std::string& defaultSNI, const std::string& password,
                                           const std::string& obfs, const std::string& publicKey,
                                           const std::string& shortID, const std::string& sni,
                                           const std::string& cert) {
  auto usable = usableProtocols(protocols, password, obfs, publicKey, shortID, sni, cert);
  if (lists(usable, "hy2") && nodedial::TrustedCert(cert, sni.empty() ? defaultSNI : sni)) {
    std::erase(usable, "hy2");
  }
  return usable;
}

std::vector<engine::NodeSpec> Client::usableLocked(const std::vector<engine::NodeSpec>& list) const {
  std::vector<engine::NodeSpec> usable;
  std::set<std::string> accepted;
  for (const auto& node : list) {
    if (node.id.empty() || accepted.contains(node.id) || revoked_.contains(node.id)) continue;
    if (!nodedial::SplitEntry(node.entry)) continue;
    Credentials cred;
    if (const auto it = creds_.find(node.id); it != creds_.end()) cred = it->second;
    auto protocols = dialableProtocols(node.protocols, sni_, cred.Password, cred.ObfsPassword,
                                       cred.PublicKey, cred.ShortID, cred.SNI, cred.TLSCert);
    if (protocols.empty()) continue;
    engine::NodeSpec kept = node;
    kept.protocols = std::move(protocols);
    kept.weight = std::clamp(kept.weight, 0.0, 1.0);
    accepted.insert(node.id);
    usable.push_back(std::move(kept));
  }
  return usable;
}

base::Error Client::setFleetLocked(const std::vector<engine::NodeSpec>& list, bool remote) {
  if (list.empty()) return base::Error("client: empty node list");
  if (auto err = SetNodes(engine::EncodeNodeSpecs(list))) return err;
  std::lock_guard lock(mu_);
  fleet_ = list;
  fleetRemote_ = remote;
  return {};
}

base::Error Client::SeedNodes(std::string_view nodes_json) {
  if (auto err = checkInit()) return err;
  auto decoded = engine::DecodeNodeSpecs(nodes_json);
  if (!decoded) return decoded.error();
  std::lock_guard fleet(fleetMu_);
  std::vector<engine::NodeSpec> cached, seeds;
  {
    std::lock_guard lock(mu_);
    cached = usableLocked(cachedNodes_);
    seeds = usableLocked(*decoded);
  }
  // The fleet of the previous run wins over the seed list.
  if (!cached.empty() && !setFleetLocked(cached, true)) return {};
  if (!seeds.empty()) return setFleetLocked(seeds, false);
  return {};
}

std::string Client::Lines() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::lock_guard lock(mu_);
  for (const auto& node : fleet_) {
    nlohmann::ordered_json line{{"id", node.id}};
    base::PutIfNotEmpty(line, "name", node.name);
    base::PutIfNotEmpty(line, "region", node.region);
    out.push_back(std::move(line));
  }
  return base::EncodeJSON(out);
}

std::vector<engine::NodeSpec> Client::fleetSnapshot() const {
  std::lock_guard lock(mu_);
  return fleet_;
}

std::vector<std::string> Client::nodeEntries() const {
  std::vector<std::string> entries;
  const auto add = [&entries](const std::string& entry) {
    if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  };
  std::lock_guard lock(mu_);
  for (const auto& node : fleet_) add(node.entry);
  for (const auto& line : fallback_) add(line.Node.entry);
  for (const auto& line : rescue_) add(line.Node.entry);
  return entries;
}

std::pair<std::string, base::Error> Client::ConnectLine(const std::string& line_id) {
  std::lock_guard fleet(fleetMu_);
  if (auto err = checkInit()) return {Status(), err};
  const auto all = fleetSnapshot();
  if (all.empty()) return Connect("");
  const std::string fleetText = engine::EncodeNodeSpecs(all);

  const auto chosen = std::find_if(all.begin(), all.end(), [&](const engine::NodeSpec& node) {
    return !line_id.empty() && node.id == line_id;
  });
  if (chosen != all.end()) {
    // Connect the chosen node alone, then give the engine the whole fleet back so that later
    // switches can reach other nodes; manual mode keeps it on the chosen one.
    if (auto err = SetNodes(engine::EncodeNodeSpecs({*chosen}))) return {Status(), err};
    auto [status, err] = Connect("");
    if (err) {
      (void)SetNodes(fleetText);
      return {status, err};
    }
    if (auto mode_err = eng_->SetMode("manual")) {
      (void)SetNodes(fleetText);
      return {status, mode_err};
    }
    return {status, SetNodes(fleetText)};
  }

  if (auto err = SetNodes(fleetText)) return {Status(), err};
  if (auto err = eng_->SetMode("auto")) return {Status(), err};
  auto connected = Connect("");
  if (!connected.second) return connected;
  if (auto [status, err] = connectFallbackLocked(); !err) return {status, {}};
  return connected;
}

void Client::applyFleet(const CredentialMap& incoming, const std::vector<engine::NodeSpec>& nodes) {
  if (checkInit()) return;
  CredentialMap oldCreds;
  {
    std::lock_guard lock(mu_);
    oldCreds = creds_;
  }
  const bool changed = mergeCredentials(incoming);

  std::lock_guard fleet(fleetMu_);
  std::vector<engine::NodeSpec> usable, old;
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    usable = usableLocked(nodes);
    old = fleet_;
    remote = fleetRemote_;
  }
  bool replaced = false;
  if (!usable.empty() && (!remote || !sameNodes(usable, old))) {
    // What the control plane sent makes the fleet remote from now on.
    replaced = !setFleetLocked(usable, true);
    if (replaced) keepDropped(old, usable, oldCreds);
  }
  if (changed && !replaced) {
    // New secrets must reach the dial specs of the nodes the engine holds.
    (void)SetNodes(engine::EncodeNodeSpecs(eng_->Nodes()));
  }
  if (changed || replaced) saveFleetCache();
  if (changed && !replaced) {
    std::lock_guard lock(reportMu_);
    policyETag_.clear();
  }
  if (replaced) leaveRetiredNode(usable);
}

bool Client::mergeCredentials(const CredentialMap& incoming) {
  bool changed = false;
  std::lock_guard lock(mu_);
  for (const auto& [id, cred] : incoming) {
    Credentials merged = cred;
    if (const auto held = creds_.find(id); held != creds_.end()) {
      if (merged.TLSCert.empty()) merged.TLSCert = held->second.TLSCert;
      if (merged == held->second) continue;
    }
    creds_[id] = std::move(merged);
    changed = true;
  }
  return changed;
}

void Client::leaveRetiredNode(const std::vector<engine::NodeSpec>& list) {
  const engine::Status status = eng_->Status();
  if (status.state != engine::State::kConnected && status.state != engine::State::kSwitching) return;
  if (status.node.empty()) return;
  const bool kept = std::any_of(list.begin(), list.end(),
                                [&](const engine::NodeSpec& node) { return node.id == status.node; });
  if (kept) return;
  (void)eng_->SetMode("auto");
  (void)switchOrKeep(currentPrefer());
}

void Client::keepDropped(const std::vector<engine::NodeSpec>& oldFleet,
                         const std::vector<engine::NodeSpec>& newFleet,
                         const CredentialMap& oldCreds) {
  std::set<std::string> newKeys;
  for (const auto& node : newFleet) newKeys.insert(keyOf(node));
  const std::int64_t now = unixSeconds(clock());

  std::lock_guard lock(mu_);
  std::vector<fallbackLine> kept;
  std::set<std::string> taken;
  const auto consider = [&](const fallbackLine& line) {
    const std::string key = keyOf(line.Node);
    if (newKeys.contains(key) || taken.contains(key) || kept.size() >= kMaxFallback) return;
    if (now - line.Dropped > kFallbackSeconds) return;
    taken.insert(key);
    kept.push_back(line);
  };
  // Lines that just left come first and push the oldest remembered ones out.
  for (const auto& node : oldFleet) {
    if (node.id.ends_with(kPrevSuffix)) continue;
    const auto cred = oldCreds.find(node.id);
    if (cred == oldCreds.end()) continue;
    consider(fallbackLine{.Node = node, .Cred = cred->second, .Dropped = now});
  }
  for (const auto& line : fallback_) consider(line);
  fallback_ = std::move(kept);
}

std::pair<std::vector<engine::NodeSpec>, CredentialMap> Client::lastResortLines() const {
  const std::int64_t now = unixSeconds(clock());
  std::vector<engine::NodeSpec> list;
  CredentialMap creds;

  std::lock_guard lock(mu_);
  std::set<std::string> fleetKeys, taken, registered;
  for (const auto& node : fleet_) fleetKeys.insert(keyOf(node));
  const auto offer = [&](const fallbackLine& line) {
    if (revoked_.contains(line.Node.id)) return;
    const std::string key = keyOf(line.Node);
    if (fleetKeys.contains(key) || taken.contains(key)) return;
    std::string id = line.Node.id + std::string(kPrevSuffix);
    if (registered.contains(id)) return;
    taken.insert(key);
    registered.insert(id);
    engine::NodeSpec node = line.Node;
    node.id = id;
    creds[id] = line.Cred;
    list.push_back(std::move(node));
  };
  for (const auto& line : fallback_) {
    if (now - line.Dropped <= kFallbackSeconds) offer(line);
  }
  for (const auto& line : rescue_) offer(line);  // rescue lines have no age
  return {std::move(list), std::move(creds)};
}

std::vector<engine::NodeSpec> Client::registerLastResort() {
  auto [list, creds] = lastResortLines();
  std::vector<engine::NodeSpec> registered;
  for (const auto& node : list) {
    auto spec = specWith(node, creds[node.id]);
    if (!spec) continue;
    spec->Timeout = kLastResortTimeout;
    if (dial_->Register(*spec)) continue;
    engine::NodeSpec copy = node;
    copy.protocols = {spec->Protocol};
    registered.push_back(std::move(copy));
  }
  return registered;
}

std::pair<std::string, base::Error> Client::connectFallbackLocked() {
  const auto list = registerLastResort();
  if (list.empty()) return {Status(), ErrNoFallback};
  const auto fleet = fleetSnapshot();
  // The engine stays on the fallback line while its registry holds the fleet again.
  const auto restore = [&] {
    if (!fleet.empty()) (void)SetNodes(engine::EncodeNodeSpecs(fleet));
  };
  if (auto err = eng_->SetNodes(list)) {
    restore();
    return {Status(), err};
  }
  auto result = Connect("");
  restore();
  return result;
}

base::Error Client::switchToFallback() {
  if (auto err = checkInit()) return err;
  std::lock_guard fleet(fleetMu_);
  return connectFallbackLocked().second;
}

void Client::saveFleetCache() {
  std::string path;
  CredentialMap creds;
  std::vector<engine::NodeSpec> nodes;
  std::vector<fallbackLine> fallback;
  {
    std::lock_guard lock(mu_);
    path = credsCachePath_;
    creds = creds_;
    if (fleetRemote_) nodes = fleet_;
    fallback = fallback_;
  }
  if (path.empty()) return;
  (void)saveSealedFleet(path, fleetKey_, creds, nodes, fallback);
}

}  // namespace brae::client
