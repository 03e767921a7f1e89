#pragma once
// Proving that a started instance carries traffic: a real HTTP request through its SOCKS
// port, hedged over several targets.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace brae::nodedial {

// The built-in probe URL (a public plain-HTTP endpoint that answers 204). Probing exactly this
// URL also tries two more built-in public targets.
inline constexpr const char* kDefaultProbeURL = "http://cp.cloudflare.com/generate_204";

// Hedged probe of the instance at 127.0.0.1:`socksPort`. The caller bounds it with `ctx`.
base::Error ProbeThrough(const base::Context& ctx, int socksPort, const std::string& probeURL);

// One attempt: a value (milliseconds as the callable measures them) or an error.
using ProbeFunc = std::function<base::Result<int>(const base::Context&, const std::string& target)>;

// Tries `targets` in order, starting the next one after `delay` or as soon as the current one
// fails; the first success wins. The first target's error has priority over later ones.
// Attempts still running on return are cancelled; `probe` is copied and may outlive the call,
// so it must own what it uses.
base::Result<int> HedgedProbe(const base::Context& ctx, const std::vector<std::string>& targets,
                              base::Duration delay, ProbeFunc probe);

}  // namespace brae::nodedial
