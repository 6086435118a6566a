/* Stand-ins for the layer-1 core's routines that the board bring-up and
   the chip code call, until the core is in place. */
#include "l1_standin.h"

#include "stack_entry.h"

#include <cstring>

namespace isdnorva {

/* FIXME: the layer-1 core keeps these. */
ORVA_STAND_IN void Init_Buffer_Index(ORVA100_Context* context, u8 channel) {
    // Reception stays off after this step: with rx_pointer null, Rx_Store refuses octets until
    // Check_Rx_Buffer takes a slot, and that search begins at slot 1. The cells of tx_ring are
    // left alone; Reset_Tx_Buffer hands their frames back.
    chan_block& block = context->chan_block[channel];
    block.rx_current = 0;
    block.rx_next = 1;
    block.rx_count = 0;
    block.tx_read = block.tx_write = 0;
    block.tx_remaining = 0;
    block.tx_pointer = nullptr;
    block.tx_busy = 0;
    block.rx_pointer = nullptr;
}

ORVA_STAND_IN void ClearAllSystemResource(ORVA100_Context* context) {
    // Null marks a free cell, which Park_Handoff tests before it writes. Both indexes then restart
    // together at 0.
    for (KS_buffer*& entry : context->isr_ring) {
        entry = nullptr;
    }
    context->isr_ring_read = context->isr_ring_write = 0;
}

namespace {

// Clearing the mark lets Request_Dpc queue the DPC again.
void dpc_standin(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<ORVA100_Context*>(context)->dpc_queued = 0;
}

} // namespace

ORVA_STAND_IN void L1_InitDpc(ORVA100_Context* context) {
    KeInitializeDpc(&context->isr_dpc, dpc_standin, context);
}

ORVA_STAND_IN void Request_Dpc(ORVA100_Context* context, u8 flag) {
    // The mark is set before the DPC is queued. In the other order a DPC that starts at once could
    // clear it first, and the late 1 would then block further requests.
    if (flag != 0 && context->dpc_queued == 0) {
        context->dpc_queued = 1;
        KeInsertQueueDpc(&context->isr_dpc, nullptr, nullptr);
    }
}

ORVA_STAND_IN BOOLEAN Sync_Run(ORVA100_Context* context, PKSYNCHRONIZE_ROUTINE routine,
                               PVOID argument) {
    // KeSynchronizeExecution holds the interrupt's spin lock while the routine runs. Without an
    // interrupt object the routine is called directly, with no lock around it.
    if (context->interrupt != nullptr) {
        return KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), routine,
                                      argument);
    }
    return routine(argument);
}

ORVA_STAND_IN void Park_Handoff(ORVA100_Context* context, KS_buffer* entry, u8* flag) {
    entry->dpc_routine = L1_routine;
    KS_buffer*& slot = context->isr_ring[context->isr_ring_write];
    if (slot == nullptr) {
        slot = entry;
        context->isr_ring_write = static_cast<u16>((context->isr_ring_write + 1) % ISR_RING_SLOTS);
    }
    // The flag tells the caller that Request_Dpc is due; a null flag is accepted.
    if (flag != nullptr) {
        *flag = 1;
    }
}

ORVA_STAND_IN void Check_Rx_Buffer(chan_block* chan, u8*) {
    // A pointer already set means that a slot is receiving, so its count must not be reset.
    if (chan->b_mode == B_MODE_V110 || chan->rx_pointer != nullptr) {
        return;
    }
    chan->rx_count = 0;
    for (u32 tried = 0; tried < RX_SLOTS; ++tried) {
        const u16 index = chan->rx_next;
        KS_buffer* slot = &chan->rx_ring[index];
        // A frame not yet taken away blocks the search. rx_next still points at this slot, so the
        // next call looks here first.
        if (slot->task_event == L1_RX_FRAME) {
            return;
        }
        chan->rx_next = static_cast<u16>((index + 1) % RX_SLOTS);
        // A slot qualifies with event 0 and a buffer attached; other slots are passed over, and
        // rx_next has already moved behind them.
        if (slot->task_event == 0 && slot_buffer(slot) != nullptr) {
            chan->rx_current = index;
            chan->rx_pointer = slot_buffer(slot)->data;
            return;
        }
    }
}

ORVA_STAND_IN void Reset_Tx_Buffer(ORVA100_Context* context, u8 channel, u8* flag) {
    chan_block& chan = context->chan_block[channel];
    for (KS_buffer*& frame : chan.tx_ring) {
        if (frame != nullptr) {
            // The frames are returned as transmitted instead of being freed here, so their owner
            // gets them back along the usual way.
            frame->task_event = L1_TX_DONE;
            Park_Handoff(context, frame, flag);
            frame = nullptr;
        }
    }
    chan.tx_read = chan.tx_write = 0;
    chan.tx_pointer = nullptr;
    chan.tx_remaining = 0;
    chan.tx_busy = 0;
}

ORVA_STAND_IN void PhPrimitive(chan_block* chan, u16 code, u8* flag) {
    for (u32 tried = 0; tried < RX_SLOTS; ++tried) {
        const u16 index = chan->rx_next;
        chan->rx_next = static_cast<u16>((index + 1) % RX_SLOTS);
        KS_buffer* slot = &chan->rx_ring[index];
        // The receiving slot also has event 0, so it has to be recognised by its index; lending it
        // to a primitive would disturb the frame being stored.
        if (slot->task_event != 0 || (chan->rx_pointer != nullptr && index == chan->rx_current)) {
            continue;
        }
        slot->task_event = code;
        slot->address.channel = chan->channel;
        Park_Handoff(chan->context, slot, flag);
        return;
    }
}

ORVA_STAND_IN u16 Rx_Room(const chan_block* block) {
    return static_cast<u16>(block->channel == 0 ? D_RX_FRAME_MAX : POOLB_DATA_ROOM);
}

ORVA_STAND_IN BOOLEAN Rx_Store(chan_block* block, const u8* bytes, u16 count) {
    // Octets are taken whole or not at all: on FALSE the count and the octets stored so far are
    // unchanged.
    if (block->rx_pointer == nullptr || block->rx_count + count > Rx_Room(block)) {
        return FALSE;
    }
    std::memcpy(block->rx_pointer + block->rx_count, bytes, count);
    block->rx_count = static_cast<u16>(block->rx_count + count);
    return TRUE;
}

ORVA_STAND_IN void Rx_Discard(chan_block* block) {
    block->rx_count = 0;
}

ORVA_STAND_IN void Rx_Frame_End(chan_block* block, u8* flag) {
    if (block->rx_pointer == nullptr) {
        return;
    }
    ORVA100_Context* context = block->context;
    KS_buffer* slot = &block->rx_ring[block->rx_current];
    ++context->card->statistics.frames_in[block->channel];
    context->card->statistics.bytes_in[block->channel] += block->rx_count;
    context->l1_events_isr |= L1_BIT_COUNTED;
    // The length is saved in the slot before rx_count is cleared. With rx_pointer null, nothing
    // more is stored until Check_Rx_Buffer takes another slot.
    slot->length = block->rx_count;
    slot->task_event = L1_RX_FRAME;
    slot->address.channel = block->channel;
    Park_Handoff(context, slot, flag);
    block->rx_pointer = nullptr;
    block->rx_count = 0;
}

ORVA_STAND_IN KS_buffer* Tx_Frame_End(chan_block* block, u8* flag) {
    ORVA100_Context* context = block->context;
    KS_buffer* frame = block->tx_ring[block->tx_read];
    if (frame != nullptr) {
        block->tx_ring[block->tx_read] = nullptr;
        ++context->card->statistics.frames_out[block->channel];
        context->card->statistics.bytes_out[block->channel] += frame->length;
        context->l1_events_isr |= L1_BIT_COUNTED;
        frame->task_event = L1_TX_DONE;
        Park_Handoff(context, frame, flag);
        block->tx_read = static_cast<u16>((block->tx_read + 1) % TX_RING_SLOTS);
    }
    // With frames in cells 0 and 1 and tx_read at 0, cell 0 is handed back and the frame of cell 1
    // is returned. An empty cell ends the transmission.
    KS_buffer* next = block->tx_ring[block->tx_read];
    if (next == nullptr) {
        block->tx_busy = 0;
        block->tx_pointer = nullptr;
        block->tx_remaining = 0;
    }
    return next;
}

} // namespace isdnorva
