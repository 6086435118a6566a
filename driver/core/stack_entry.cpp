/* The entry points of the layers that the task services and sys_init call.
   Each layer replaces its entry with its own; until then a task routine
   here frees the buffer it is given, so nothing is lost from the pools. */
#include "stack_entry.h"

#include "lapd.h"

#include <cstring>

namespace isdnorva {

/* Idle data-link release delay per SwitchIndex. */
const u32 l2_disc_timer[SWITCH_TYPES] = {
    60000, 60000, 30000, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 0, 60000, 60000,
    60000, 60000, 60000, 0,     60000, 60000, 60000, 60000, 60000, 0,     0,     0, 0,     0,
};

void l3e_init(ORVA100_Context* context) {
    const char* spids[2] = {context->spid1, context->spid2};
    for (int entry = 0; entry < 2; ++entry) {
        tei_state& link = context->tei_state[entry];
        link.link_tei = TEI_FREE;
        link.endpoint_ready = 0;
        /* The endpoint takes the first 20 characters; the text read from
           the registry keeps them all. */
        std::memset(link.spid, 0, sizeof link.spid);
        std::memcpy(link.spid, spids[entry], strnlen(spids[entry], SPID_ENDPOINT_CHARS));
    }
    context->tei_state[2].link_tei = TEI_BROADCAST;
    l3e_build_tables();
}

} // namespace isdnorva
