/* The analog-phone client's thread. FIXME: serve the analog-phone
   applications' messages; until the client exists the thread only takes its
   nodes and gives them back. */
#include "threads.h"

namespace isdnorva {

void POTS_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->pots_run, &capi->pots_queue, &capi->pots_event, &ReleaseNode);
}

} // namespace isdnorva
