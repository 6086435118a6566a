// The HAL of this host thread, for the HAL's own sources: the driver-facing
// calls read it on every access (Hal::current() is the checked way).
#pragma once

#include "orva/hal/hal.h"

namespace orva::hal::detail {

extern constinit thread_local Hal* current_hal;

} // namespace orva::hal::detail
