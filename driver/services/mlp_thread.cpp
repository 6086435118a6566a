/* The multilink thread. FIXME: run the bundles; until the bundle manager
   exists the thread only takes its nodes and gives them back. */
#include "threads.h"

namespace isdnorva {

namespace {

void ServeMlp(CapiEntry* capi, NotifyNode* node) {
    ReleaseNode(capi, node);
}

} // namespace

void MLP_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->mlp_run, &capi->mlp_queue, &capi->mlp_event, &ServeMlp);
}

} // namespace isdnorva
