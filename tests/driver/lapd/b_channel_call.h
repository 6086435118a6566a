// A call record on a B channel for the stack's tests and fuzz targets that
// drive a B channel's layers without layer 3: record `index` of the
// context (0 unless named), on `channel` with the B2 protocol `b2`, the
// channel switched to it.
#pragma once

#include "orva100.h"
#include "util.h"

namespace isdnorva::testing {

inline cst& b_channel_call(ORVA100_Context* context, u8 channel, u16 b2, u8 index = 0) {
    cst& call = context->cst[index];
    init_queue(&call.pending_queue);
    init_queue(&call.ncci.queue[0]);
    init_queue(&call.ncci.queue[1]);
    call.appl_id = 1;
    call.plci = 1;
    call.l3.b_channel = channel;
    call.plci_part.b2_protocol = b2;
    call.plci_part.plci_state = 1;
    context->chan_tab[channel].call = &call;
    context->chan_tab[channel].state = CHAN_SWITCHED;
    return call;
}

} // namespace isdnorva::testing
