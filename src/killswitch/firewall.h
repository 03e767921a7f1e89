#pragma once
// The system's packet filter as the kill switch uses it: nftables on Linux (the program's own
// table, replaced in one transaction), the Windows Filtering Platform on Windows (filters of a
// dynamic session, which Windows removes when the process ends however it ends).

#include <memory>

#include "base/error.h"
#include "killswitch/plan.h"

namespace brae::killswitch {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Blocks everything that `plan` does not allow, replacing what an earlier Apply set.
  virtual base::Error Apply(const Plan& plan) = 0;
  // Takes away everything this firewall set; nothing of it is left afterwards.
  virtual base::Error Lift() = 0;
};

// The platform's filter; an error names the missing library or call.
base::Result<std::unique_ptr<Firewall>> OpenFirewall();

// Start-up repair: removes what a run that ended without lifting its block left behind
// (nothing to do on Windows, where the session's filters went with the process).
base::Error RemoveLeftover();

}  // namespace brae::killswitch
