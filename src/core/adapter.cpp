#include "core/adapter.h"

#include "base/addr.h"

namespace brae::core {

const base::Error ErrEOF{"EOF"};

std::string Address::String() const { return base::JoinHostPort(host, std::to_string(port)); }

}  // namespace brae::core
