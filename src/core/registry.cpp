#include "core/registry.h"

namespace brae::core {

void Registry::Add(OutboundType type) {
  auto name = type.name;
  outbounds_.insert_or_assign(std::move(name), std::move(type));
}

void Registry::Add(InboundType type) {
  auto name = type.name;
  inbounds_.insert_or_assign(std::move(name), std::move(type));
}

const OutboundType* Registry::Outbound(std::string_view name) const {
  const auto it = outbounds_.find(name);
  return it == outbounds_.end() ? nullptr : &it->second;
}

const InboundType* Registry::Inbound(std::string_view name) const {
  const auto it = inbounds_.find(name);
  return it == inbounds_.end() ? nullptr : &it->second;
}

}  // namespace brae::core
