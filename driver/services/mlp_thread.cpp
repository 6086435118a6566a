/* The multilink thread. FIXME: run the bundles; until the bundle manager
   exists the thread only takes its nodes and gives them back. */
#include "threads.h"

namespace isdnorva {

void MLP_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->mlp_run, &capi->mlp_queue, &capi->mlp_event, &ReleaseNode);
}

} // namespace isdnorva
