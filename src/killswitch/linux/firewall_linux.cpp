#include <nftables/libnftables.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "killswitch/firewall.h"

namespace brae::killswitch {
namespace {

struct ContextFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextFree>;

// One run of the library: the text is one transaction, applied whole or not at all.
base::Error run(const std::string& commands) {
  const Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return base::Error("killswitch: nftables: cannot make a context");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    const char* text = nft_ctx_get_error_buffer(ctx.get());
    std::string reason = text != nullptr ? text : "";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return base::Errorf("killswitch: nftables: %s", reason.empty() ? std::string("refused") : reason);
  }
  return {};
}

class NftFirewall final : public Firewall {
 public:
  ~NftFirewall() override { (void)Lift(); }
  base::Error Apply(const Plan& plan) override {
    if (auto err = run(Ruleset(plan))) return err;
    applied_ = true;
    return {};
  }
  base::Error Lift() override {
    if (!applied_) return {};
    if (auto err = run(RemovalRuleset())) return err;
    applied_ = false;
    return {};
  }

 private:
  bool applied_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Firewall>> OpenFirewall() { return std::unique_ptr<Firewall>(std::make_unique<NftFirewall>()); }

base::Error RemoveLeftover() {
  // Nothing to do where there is no table (or no right to see one): that is every normal start.
  if (run("list table " + std::string(kTableFamily) + " " + std::string(kTableName))) return {};
  return run(RemovalRuleset());
}

}  // namespace brae::killswitch
