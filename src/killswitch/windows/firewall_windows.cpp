/*
 * Enforces a Plan on Windows through a dynamic filtering session that is opened on the first
 * Apply. Each Apply builds a full new filter set and deletes the previous one inside one engine
 * transaction, so at commit the engine moves from the old set to the new one. If any step fails
 * before commit, the transaction is aborted and the previous filters and their ids stay in force.
 * Lift closes the session, which removes the sublayer and every filter.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "killswitch/firewall.h"
#include "killswitch/windows/wfp.h"

namespace brae::killswitch {
namespace {

// The kill switch's own sublayer.
constexpr GUID kSublayer{0x5d3e6f21, 0x8b47, 0x4c19, {0x9a, 0x6e, 0x21, 0x7c, 0x4b, 0x90, 0xd3, 0x58}};
// One above the DNS guard's sublayer weight.
constexpr UINT16 kSublayerWeight = 0xFFFF;

class WfpFirewall final : public Firewall {
 public:
  explicit WfpFirewall(wfp::Functions fns) : fns_(fns) {}
  // The destructor lifts the block and drops any close error.
  ~WfpFirewall() override { (void)Lift(); }
  WfpFirewall(const WfpFirewall&) = delete;
  WfpFirewall& operator=(const WfpFirewall&) = delete;

  base::Error Apply(const Plan& plan) override {
    if (auto err = open()) return err;
    if (auto err = session_->Begin()) return err;
    // Ids of the filters this call adds; they become ids_ only after a successful commit.
    std::vector<UINT64> added;
    auto err = fill(plan, added);
    if (!err) {
      // The old filters are deleted only after every new filter was added, within the same
      // transaction.
      for (const UINT64 id : ids_) {
        err = session_->Delete(id);
        if (err) break;
      }
    }
    if (!err) {
      if (auto commit_err = session_->Commit()) return commit_err;
      ids_ = std::move(added);
      return {};
    }
    session_->Abort();
    return err;
  }

  // Closing the dynamic session removes its sublayer and every filter at once.
  base::Error Lift() override {
    // With no session there are no filters to remove.
    if (!session_) return {};
    auto err = session_->Close();
    session_.reset();
    // The filters went away with the session, so their ids are cleared too.
    ids_.clear();
    return err;
  }

 private:
  // Opens the session only once; later Apply calls reuse it and its sublayer.
  base::Error open() {
    if (session_) return {};
    auto session = wfp::Session::Open(fns_, kSublayer, kSublayerWeight, L"Brae kill switch");
    if (!session.ok()) return session.error();
    session_ = std::move(session).value();
    return {};
  }

  // Records each new filter's id in `added` so the next Apply or Lift can find it.
  base::Error add(const GUID& layer, UINT8 weight, FWP_ACTION_TYPE action, wfp::Conditions& conditions,
                  std::vector<UINT64>& added) {
    auto id = session_->Add(layer, weight, action, conditions);
    if (!id.ok()) return id.error();
    added.push_back(*id);
    return {};
  }

  // Permits use weight 15, so within the sublayer they outrank the catch-all block at weight 0.
  base::Error permit(const GUID& layer, wfp::Conditions conditions, std::vector<UINT64>& added) {
    return add(layer, wfp::kPermitWeight, FWP_ACTION_PERMIT, conditions, added);
  }

  // Each layer gets its filters in this order: loopback, the plan's networks and nodes of that
  // family, the tunnel adapter, the program, then the block. For example, a plan with two IPv4
  // networks, one IPv6 node and an existing adapter gives 6 filters on the IPv4 layer and 5 on the
  // IPv6 layer.
  base::Error fill(const Plan& plan, std::vector<UINT64>& added) {
    for (const GUID* layer : {&wfp::kLayerConnectV4, &wfp::kLayerConnectV6}) {
      // The family is told by which layer constant the pointer refers to.
      const bool v4 = layer == &wfp::kLayerConnectV4;
      wfp::Conditions loopback;
      loopback.Flags(FWP_CONDITION_FLAG_IS_LOOPBACK);
      if (auto err = permit(*layer, std::move(loopback), added)) return err;
      for (const auto& prefix : plan.lan) {
        if (prefix.IsV4() != v4) continue;
        wfp::Conditions lan;
        lan.Network(prefix);
        if (auto err = permit(*layer, std::move(lan), added)) return err;
      }
      for (const auto& node : plan.nodes) {
        if (node.address.IsV4() != v4) continue;
        wfp::Conditions entry;
        entry.Address(node.address);
        entry.Port(node.port);
        if (auto err = permit(*layer, std::move(entry), added)) return err;
      }
      if (auto err = permitTunnel(*layer, plan.tunInterface, added)) return err;
      if (auto err = permitProgram(*layer, added)) return err;
      wfp::Conditions none;
      // Having no conditions, this filter matches every other connection on the layer.
      if (auto err = add(*layer, wfp::kBlockWeight, FWP_ACTION_BLOCK, none, added)) return err;
    }
    return {};
  }

  // The adapter exists only while the tunnel runs; without it there is nothing to permit.
  base::Error permitTunnel(const GUID& layer, const std::string& alias, std::vector<UINT64>& added) {
    // An empty alias, or an adapter that does not exist yet, adds nothing and is not an error.
    if (alias.empty()) return {};
    const auto luid = wfp::InterfaceLuid(alias);
    if (!luid) return {};
    wfp::Conditions tunnel;
    tunnel.LocalInterface(*luid);
    return permit(layer, std::move(tunnel), added);
  }

  // The program itself reaches its service while failed, to recover.
  base::Error permitProgram(const GUID& layer, std::vector<UINT64>& added) {
    // The id is fetched once per layer and freed when `id` leaves scope, after the filter has been
    // added.
    const auto id = wfp::ProgramAppId(fns_);
    if (!id.ok()) return id.error();
    wfp::Conditions program;
    program.App(id->get());
    return permit(layer, std::move(program), added);
  }

  const wfp::Functions fns_;
  // Null until the first Apply and again after Lift.
  std::unique_ptr<wfp::Session> session_;
  std::vector<UINT64> ids_;  // the filters in force
};

}  // namespace

// Only loads the engine's functions; no session or filter exists until Apply.
base::Result<std::unique_ptr<Firewall>> OpenFirewall() {
  auto fns = wfp::LoadFunctions();
  if (!fns.ok()) return fns.error();
  return std::unique_ptr<Firewall>(std::make_unique<WfpFirewall>(*fns));
}

// Returns no error without calling the engine, since the filters live only in a dynamic session.
base::Error RemoveLeftover() { return {}; }

}  // namespace brae::killswitch
