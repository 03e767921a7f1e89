#include "app/killswitch.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "app/app.h"
#include "app/bypass.h"
#include "app/session.h"
#include "app/tunnel.h"
#include "base/addr.h"
#include "base/context.h"
#include "base/log.h"

namespace brae::app {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

std::optional<base::IP> ipOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
    return base::IP::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
    return base::IP::V6(bytes);
  }
  return std::nullopt;
}

// Blocking while the user is connecting, or the line is being switched or has failed.
bool blockWanted(App& app) {
  if (!killSwitchOn(app) || !app.eng) return false;
  if (app.connecting.load()) return true;
  const std::string state = engineState(app);
  return state == "connecting" || state == "switching" || state == "failed";
}

void noteOutcome(KillSwitchSlot& slot, bool active, const base::Error& err) {
  std::string text = err ? err.Text() : std::string();
  {
    std::lock_guard lock(slot.mu);
    slot.active = active;
    if (slot.error == text) return;
    slot.error = text;
  }
  if (!text.empty()) base::Diagf("kill switch: %s", text);
}

// Takes the block away; the caller holds applyMu.
void liftLocked(KillSwitchSlot& slot) {
  slot.refused.reset();
  if (!slot.applied) return;
  auto err = slot.firewall ? slot.firewall->Lift() : base::Error();
  if (!err) slot.applied.reset();
  noteOutcome(slot, static_cast<bool>(slot.applied), err);
}

// The node addresses to let through; entries that do not resolve now are left out (a
// connection to them could not be made either) and looked up again next time.
std::vector<std::string> nodeAddresses(App& app, KillSwitchSlot& slot) {
  std::vector<std::string> addresses;
  for (const auto& entry : app.eng->nodeEntries()) {
    auto found = slot.lookups.find(entry);
    if (found == slot.lookups.end()) {
      auto resolved = slot.resolve(entry);
      if (resolved.empty()) continue;
      found = slot.lookups.emplace(entry, std::move(resolved)).first;
    }
    addresses.insert(addresses.end(), found->second.begin(), found->second.end());
  }
  return addresses;
}

}  // namespace

std::vector<std::string> resolveNodeEntry(const std::string& entry) {
  const auto split = base::SplitHostPort(entry);
  if (!split.ok()) return {};
  const auto port = base::ParsePort(split->port);
  if (!port || *port == 0) return {};
  const std::string port_text = std::to_string(*port);
  if (const auto literal = base::IP::Parse(split->host)) return {base::JoinHostPort(literal->String(), port_text)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(split->host.c_str(), port_text.c_str(), &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::vector<std::string> out;
  for (const addrinfo* info = list.get(); info != nullptr; info = info->ai_next) {
    if (info->ai_addr == nullptr) continue;
    const auto address = ipOf(info->ai_addr);
    if (!address) continue;
    std::string text = base::JoinHostPort(address->String(), port_text);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

bool killSwitchOn(const App& app) {
  std::lock_guard lock(app.mu);
  return app.killSwitch;
}

void setKillSwitch(App& app, bool on) {
  bool changed = false;
  {
    std::lock_guard lock(app.mu);
    changed = app.killSwitch != on;
    app.killSwitch = on;
  }
  if (changed) saveSession(app);
  reconcileKillSwitch(app);
}

void reconcileKillSwitch(App& app) {
  KillSwitchSlot& slot = app.blocker;
  std::lock_guard applying(slot.applyMu);
  if (!blockWanted(app)) return liftLocked(slot);

  auto plan = killswitch::MakePlan({.nodes = nodeAddresses(app, slot), .bypass = bypassList(app), .tunInterface = kTunAdapterName});
  if (!plan.ok()) return noteOutcome(slot, static_cast<bool>(slot.applied), plan.error());
  // A plan that failed is tried again only once something changed, not on every recheck.
  if (slot.applied == *plan || slot.refused == *plan) return;
  if (!slot.firewall) {
    auto opened = slot.open();
    if (!opened.ok()) {
      slot.refused = *plan;
      return noteOutcome(slot, false, opened.error());
    }
    slot.firewall = std::move(opened).value();
  }
  if (auto err = slot.firewall->Apply(*plan)) {
    slot.refused = *plan;
    // A failed replacement leaves the earlier block as it was.
    return noteOutcome(slot, static_cast<bool>(slot.applied), err);
  }
  slot.applied = *plan;
  slot.refused.reset();
  noteOutcome(slot, true, {});
}

void watchKillSwitch(App& app, const base::Context& ctx) {
  do {
    reconcileKillSwitch(app);
  } while (!ctx.WaitFor(kKillSwitchRecheck));
  KillSwitchSlot& slot = app.blocker;
  std::lock_guard applying(slot.applyMu);
  liftLocked(slot);
}

KillSwitchView killSwitchView(App& app) {
  KillSwitchView view;
  view.on = killSwitchOn(app);
  std::lock_guard lock(app.blocker.mu);
  view.active = app.blocker.active;
  view.error = app.blocker.error;
  return view;
}

void recoverKillSwitch() {
  if (auto err = killswitch::RemoveLeftover()) base::Diagf("kill switch: %s", err.Text());
}

}  // namespace brae::app
