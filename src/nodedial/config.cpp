#include "nodedial/config.h"

#include "base/json.h"

namespace brae::nodedial {

base::Result<std::string> instanceConfig(std::string_view protectIF, const Spec& spec) {
  auto outbound = OutboundConfig(protectIF, spec);
  if (!outbound) return outbound.error();
  using json = nlohmann::ordered_json;
  const json doc = {
      {"log", {{"level", "warn"}}},
      {"experimental",
       {{"cache_file",
         {{"enabled", true},
          // Relative: it lands in the core's work directory.
          {"path", base::Sprintf("cache-%s-%d.db", spec.Node, spec.SocksPort)}}}}},
      {"inbounds", json::array({json{{"type", "socks"},
                                     {"tag", "in"},
                                     {"listen", "127.0.0.1"},
                                     {"listen_port", spec.SocksPort}}})},
      {"outbounds", json::array({*outbound})},
  };
  return base::EncodeJSON(doc);
}

}  // namespace brae::nodedial
