/* The analog-phone thread: the driver-wide thread that serves the
   notifications of every analog-phone client (pots.h). */
#include "pots.h"
#include "threads.h"

namespace isdnorva {

void POTS_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->pots_run, &capi->pots_queue, &capi->pots_event, &POTS_ServeNode);
}

} // namespace isdnorva
