#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "killswitch/dnsguard.h"
#include "killswitch/windows/wfp.h"

namespace brae::killswitch {
namespace {

// The guard's own sublayer, beside the kill switch's.
constexpr GUID kSublayer{0x9c41b7e2, 0x3f6d, 0x4a85, {0xb1, 0x2e, 0x6d, 0x0f, 0x58, 0xa3, 0xc7, 0x94}};
constexpr UINT16 kSublayerWeight = 0xFFFE;

class WfpDnsGuard final : public DnsGuard {
 public:
  explicit WfpDnsGuard(std::unique_ptr<wfp::Session> session) : session_(std::move(session)) {}

  // Closing the dynamic session removes its sublayer and every filter at once.
  base::Error Close() override {
    if (!session_) return {};
    auto err = session_->Close();
    session_.reset();
    return err;
  }

 private:
  std::unique_ptr<wfp::Session> session_;
};

wfp::Conditions conditionsFor(DnsGuardMatch match, UINT64 adapter, FWP_BYTE_BLOB* program) {
  wfp::Conditions conditions;
  switch (match) {
    case DnsGuardMatch::kLoopback:
      conditions.Flags(FWP_CONDITION_FLAG_IS_LOOPBACK);
      break;
    case DnsGuardMatch::kAdapter:
      conditions.LocalInterface(adapter);
      break;
    case DnsGuardMatch::kProgram:
      conditions.App(program);
      break;
    case DnsGuardMatch::kLookup:
      // At the connect layer the port alone covers UDP and TCP.
      conditions.Port(kDnsPort);
      break;
  }
  return conditions;
}

// All filters in one transaction: the block never stands without its permits.
base::Error addFilters(wfp::Session& session, UINT64 adapter, FWP_BYTE_BLOB* program) {
  if (auto err = session.Begin()) return err;
  for (const auto& filter : DnsGuardFilters()) {
    auto conditions = conditionsFor(filter.match, adapter, program);
    const GUID& layer = filter.v6 ? wfp::kLayerConnectV6 : wfp::kLayerConnectV4;
    const auto id =
        session.Add(layer, filter.weight, filter.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK, conditions);
    if (!id.ok()) {
      session.Abort();
      return id.error();
    }
  }
  return session.Commit();
}

}  // namespace

base::Result<std::unique_ptr<DnsGuard>> OpenDnsGuard(const std::string& adapter) {
  const auto fns = wfp::LoadFunctions();
  if (!fns.ok()) return fns.error();
  auto session = wfp::Session::Open(*fns, kSublayer, kSublayerWeight, L"Brae DNS guard");
  if (!session.ok()) return session.error();
  // Without the adapter every lookup but the program's own would fail: no guard instead.
  const auto luid = wfp::InterfaceLuid(adapter);
  if (!luid) return base::Errorf("killswitch: adapter %q: not found", adapter);
  const auto program = wfp::ProgramAppId(*fns);
  if (!program.ok()) return program.error();
  if (auto err = addFilters(**session, *luid, program->get())) return err;
  return std::unique_ptr<DnsGuard>(std::make_unique<WfpDnsGuard>(std::move(session).value()));
}

}  // namespace brae::killswitch
