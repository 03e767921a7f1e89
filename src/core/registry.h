#pragma once
// The protocols a core knows, by the configuration's "type" names. A value: each core has its
// own, and tests may build one with their own types.

#include <map>
#include <string>
#include <string_view>

#include "core/adapter.h"

namespace brae::core {

class Registry {
 public:
  // Adds a type, replacing one of the same name.
  void Add(OutboundType type);
  void Add(InboundType type);

  // nullptr when the name is unknown.
  const OutboundType* Outbound(std::string_view name) const;
  const InboundType* Inbound(std::string_view name) const;

 private:
  std::map<std::string, OutboundType, std::less<>> outbounds_;
  std::map<std::string, InboundType, std::less<>> inbounds_;
};

// Every type of this build: the built-in "socks" inbound and "direct" outbound, and the
// protocol types.
Registry DefaultRegistry();

}  // namespace brae::core
