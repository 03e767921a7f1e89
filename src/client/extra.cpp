// The extra document of the signed remote configuration: revoked lines, rescue lines and more
// control-plane origins. It reaches every client even when the control plane cannot.

#include <algorithm>
#include <set>

#include "appconfig/doc.h"
#include "client/client.h"
#include "client/internal.h"
#include "engine/engine.h"
#include "nodedial/outbound.h"

namespace brae::client {
namespace {

fallbackLine rescueLine(const appconfig::Line& line) {
  return fallbackLine{.Node = {.id = line.id,
                               .entry = line.entry,
                               .region = line.region,
                               .protocols = line.protocols,
                               .weight = 0,
                               .name = line.name},
                      .Cred = {.Password = line.password,
                               .ObfsPassword = line.obfsPassword,
                               .PublicKey = line.publicKey,
                               .ShortID = line.shortID,
                               .SNI = line.sni,
                               .TLSCert = line.tlsCert},
                      .Dropped = 0};
}

}  // namespace

void Client::ApplyConfigExtra(const std::string& extra) {
  if (!eng_) return;
  setConfigAPIs(appconfig::APIsIn(extra));
  setRevoked(appconfig::RevokedIn(extra));
  std::vector<fallbackLine> lines;
  for (const auto& line : appconfig::LinesIn(extra)) lines.push_back(rescueLine(line));
  setRescue(lines);
}

void Client::setRevoked(const std::vector<std::string>& ids) {
  std::set<std::string> revoked(ids.begin(), ids.end());
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = std::erase_if(fallback_, [&](const fallbackLine& line) { return revoked.contains(line.Node.id); }) > 0;
    revoked_ = std::move(revoked);
  }
  if (dropRevokedFromFleet()) removed = true;
  if (removed) saveFleetCache();
}

bool Client::dropRevokedFromFleet() {
  // A revoked node is never dialled again, also when it came with the fleet of the sealed cache
  // or of the control plane.
  std::lock_guard fleet(fleetMu_);
  std::vector<engine::NodeSpec> kept;
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    std::copy_if(fleet_.begin(), fleet_.end(), std::back_inserter(kept),
                 [&](const engine::NodeSpec& node) { return !revoked_.contains(node.id); });
    if (kept.size() == fleet_.size()) return false;
    remote = fleetRemote_;
  }
  if (setFleetLocked(kept, remote)) return false;
  leaveRetiredNode(kept);
  return true;
}

void Client::setRescue(const std::vector<fallbackLine>& lines) {
  std::string sni;
  {
    std::lock_guard lock(mu_);
    sni = sni_;
  }
  std::vector<fallbackLine> taken;
  for (const auto& line : lines) {
    if (taken.size() == kMaxRescue) break;
    if (line.Node.id.empty() || line.Node.id.ends_with(kPrevSuffix)) continue;
    if (!nodedial::SplitEntry(line.Node.entry)) continue;
    auto protocols = dialableProtocols(line.Node.protocols, sni, line.Cred.Password, line.Cred.ObfsPassword,
                                       line.Cred.PublicKey, line.Cred.ShortID, line.Cred.SNI, line.Cred.TLSCert);
    if (protocols.empty()) continue;
    fallbackLine kept = line;
    kept.Node.protocols = std::move(protocols);
    kept.Dropped = 0;
    taken.push_back(std::move(kept));
  }
  std::lock_guard lock(mu_);
  rescue_ = std::move(taken);
}

}  // namespace brae::client
