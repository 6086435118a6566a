/* The settings store's registry in ORVACFG.DLL: the machine's keys through
   the Win32 registry calls, which our bridge carries to the simulated PC. */
#pragma once

#include "store.h"

namespace orva::config {

Registry& MachineRegistry();

} // namespace orva::config
