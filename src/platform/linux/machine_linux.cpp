#include "platform/machine.h"

namespace brae::platform {

MachineProfile machineProfile() { return linuxProfile("/"); }

}  // namespace brae::platform
