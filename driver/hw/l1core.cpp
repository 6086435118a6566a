/* The layer-1 core: receive slots, transmit rings, the interrupt hand-off
   to the deferred procedure call and the worker thread, and the generic
   halves of the layer-1 operations.

   Who touches what: the receive slots' events, the receive pointer and
   indexes, the transmit ring and indexes, the hand-off ring with its
   overflow list, the event bits and the DPC-queued flag belong to the
   interrupt lock: the interrupt routine holds it, every other context takes
   it through Sync_Run. Nothing is allocated or freed, and no task is
   posted, under that lock; entries for the worker thread are parked in the
   hand-off ring and the DPC posts them. */
#include "l1core.h"

#include "c541.h"
#include "l1.h"
#include "lapd.h"
#include "orvalog.h"
#include "stack_entry.h"
#include "v110.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

const char kActivateRequest[] = "************ PH-ACTIVATE-REQUEST          ************";
const char kT3Active[] = "************ T3 TIMER ACTIVE              ************";

// Decides by address alone, over the rings of all channels. The upper bound is the address one
// past the last slot, so that slot still counts as inside.
bool in_rx_ring(ORVA100_Context* context, const KS_buffer* entry) {
    for (const chan_block& block : context->chan_block) {
        if (entry >= &block.rx_ring[0] && entry < &block.rx_ring[RX_SLOTS]) {
            return true;
        }
    }
    return false;
}

/* A receive slot or an analog-port event slot: embedded in the context,
   released by clearing its event rather than freed. */
bool embedded(ORVA100_Context* context, const KS_buffer* entry) {
    return in_rx_ring(context, entry) ||
           (entry >= &context->key_events[0] && entry < &context->key_events[KEY_EVENTS]);
}

/* A slot that may carry a primitive: free, and not the slot that receives
   now. The next receive slot moves behind it. */
KS_buffer* take_carrier(chan_block* block) {
    // Looks at each slot once, beginning at rx_next. With four slots and rx_next at 3 the order
    // would be 3, 0, 1, 2. A buffer is not required, since a primitive carries no data.
    for (u16 step = 0; step < RX_SLOTS; ++step) {
        const u16 index = static_cast<u16>((block->rx_next + step) % RX_SLOTS);
        KS_buffer* slot = &block->rx_ring[index];
        if (slot->task_event != 0) {
            continue;
        }
        // The receiving slot has event 0 too, so the event test above does not exclude it. Using
        // it would mark it busy in the middle of a frame.
        if (block->rx_pointer != nullptr && index == block->rx_current) {
            continue;
        }
        block->rx_next = static_cast<u16>((index + 1) % RX_SLOTS);
        return slot;
    }
    return nullptr;
}

// A caller that holds the interrupt lock must pass a flag: the entry is then parked and the DPC
// posts it. A null flag posts to the worker thread directly, which is not allowed under the lock.
void hand_over(ORVA100_Context* context, KS_buffer* entry, u8* flag) {
    entry->dpc_routine = L1_routine;
    if (flag != nullptr) {
        Park_Handoff(context, entry, flag);
    } else {
        PutTaskH(L1_routine, entry, L1_TASK_BOOST, 1);
    }
}

// The nonzero event keeps the slot occupied until L1_release_slot clears it.
void post_primitive(chan_block* block, KS_buffer* slot, u16 event, u8* flag) {
    slot->context = block->context;
    slot->task_event = event;
    slot->address.channel = block->channel;
    hand_over(block->context, slot, flag);
}

/* Posts the primitives that waited for a slot, oldest first. */
void flush_pending(chan_block* block, u8* flag) {
    // The slot is taken before the event leaves the queue, so nothing is lost when the slots run
    // out. With two events waiting and one slot free, the older one is posted and pending_count
    // goes from 2 to 1.
    while (block->pending_count != 0) {
        KS_buffer* slot = take_carrier(block);
        if (slot == nullptr) {
            return;
        }
        const u16 event = block->pending_event[block->pending_first];
        block->pending_first = static_cast<u8>((block->pending_first + 1) % PENDING_EVENTS);
        --block->pending_count;
        post_primitive(block, slot, event, flag);
    }
}

/* ---- locked steps with their arguments */
struct SlotRelease {
    ORVA100_Context* context;
    KS_buffer* slot;
    u8 flag;
};

BOOLEAN sync_release_slot(PVOID argument) {
    auto* release = static_cast<SlotRelease*>(argument);
    // The event is cleared first, so that the slot just freed can itself carry a waiting
    // primitive.
    release->slot->task_event = 0;
    for (chan_block& block : release->context->chan_block) {
        if (release->slot >= &block.rx_ring[0] && release->slot < &block.rx_ring[RX_SLOTS]) {
            flush_pending(&block, &release->flag);
        }
    }
    // Requested while the lock is still held, because dpc_queued belongs to that lock.
    Request_Dpc(release->context, release->flag);
    return TRUE;
}

struct TxReturn {
    ORVA100_Context* context;
    u8 channel;
    u8 flag;
};

BOOLEAN sync_reset_tx(PVOID argument) {
    auto* tx = static_cast<TxReturn*>(argument);
    // The frames are parked rather than posted, as the flag is not null; the request that follows
    // gets the DPC to pass them on.
    Reset_Tx_Buffer(tx->context, tx->channel, &tx->flag);
    Request_Dpc(tx->context, tx->flag);
    return TRUE;
}

// For the loopback call block is null and on holds the wish; the B-channel steps use block and do
// not read on.
struct ChipCall {
    ORVA100_Context* context;
    chan_block* block;
    u8 on;
};

BOOLEAN sync_b_setup(PVOID argument) {
    auto* call = static_cast<ChipCall*>(argument);
    const L1_chip_ops* ops = call->context->l1_ops;
    if (ops != nullptr && ops->b_setup != nullptr) {
        ops->b_setup(call->context, call->block);
    }
    // Set even when the chip supplies no b_setup. L1_Restore_Bchannels later uses this mark to
    // find the channels to set up again.
    call->block->active = 1;
    return TRUE;
}

BOOLEAN sync_b_shutdown(PVOID argument) {
    auto* call = static_cast<ChipCall*>(argument);
    const L1_chip_ops* ops = call->context->l1_ops;
    // Cleared before the chip routine runs, so b_shutdown already finds the channel inactive.
    call->block->active = 0;
    if (ops != nullptr && ops->b_shutdown != nullptr) {
        ops->b_shutdown(call->context, call->block);
    }
    return TRUE;
}

BOOLEAN sync_loopback(PVOID argument) {
    auto* call = static_cast<ChipCall*>(argument);
    const L1_chip_ops* ops = call->context->l1_ops;
    if (ops != nullptr && ops->loopback != nullptr) {
        ops->loopback(call->context, call->on);
    }
    return TRUE;
}

void restart_t3(ORVA100_Context* context) {
    // The old timer is stopped before the handle is overwritten, so that no earlier T3 expires
    // during the new attempt. Expiry arrives at L1_routine as L1_T3_EXPIRED.
    stop_timer(context, context->t3_timer);
    context->t3_timer = nullptr;
    Card* card = context->card;
    if (card != nullptr && card->capi != nullptr) {
        Log_String(card->capi, kActivateRequest, card->instance, 0, 1);
        Log_String(card->capi, kT3Active, card->instance, 0, 1);
    }
    context->t3_timer = set_timer(context, nullptr, T3_MS, L1_routine, L1_T3_EXPIRED);
}

// Clears the owner's handle too, so a timer already stopped is not named a second time.
// ClearAllSystemResource and L1_Release both stop T3, one after the other.
void stop_handle(ORVA100_Context* context, KS_buffer** handle) {
    stop_timer(context, *handle);
    *handle = nullptr;
}

/* The USB adapter's stream channels of a B channel: B1 uses 0 and 1, B2
   4 and 5; its LED has the B channel's number. */
struct UsbBChannel {
    u8 in;
    u8 out;
    u8 led;
};

// A channel number other than 1 is taken as B2. The callers have already turned away channel 0 and
// numbers from CHANNELS up.
UsbBChannel usb_b_channel(u8 channel) {
    return channel == 1 ? UsbBChannel{C541_CH_B1_IN, C541_CH_B1_OUT, C541_LED_B1}
                        : UsbBChannel{C541_CH_B2_IN, C541_CH_B2_OUT, C541_LED_B2};
}

/* Runs on the worker thread: the LED request waits for the adapter. */
void usb_b_activate(ORVA100_Context* context, chan_block* block) {
    // For another mode nothing is started and active keeps its value.
    if (block->b_mode != B_MODE_HDLC && block->b_mode != B_MODE_TRANSPARENT &&
        block->b_mode != B_MODE_V110) {
        return;
    }
    C541_Context* pstC541 = C541_Ctx(context);
    const UsbBChannel streams = usb_b_channel(block->channel);
    C541_Start_Channel(pstC541, streams.in);
    C541_Start_Channel(pstC541, streams.out);
    // Marked active once both streams have been started, and before the LED request, which may
    // wait.
    block->active = 1;
    C541_LedControl(pstC541, streams.led, C541_LED_ON);
}

void usb_b_deactivate(ORVA100_Context* context, chan_block* block) {
    C541_Context* pstC541 = C541_Ctx(context);
    const UsbBChannel streams = usb_b_channel(block->channel);
    // The mode is not tested here, so both streams are stopped whatever mode the channel was set
    // to.
    C541_Stop_Channel(pstC541, streams.in, 1);
    C541_Stop_Channel(pstC541, streams.out, 1);
    C541_LedControl(pstC541, streams.led, C541_LED_OFF);
    block->active = 0;
}

} // namespace

/* ---------------------------------------------------------------- interrupt side */

void Park_Handoff(ORVA100_Context* context, KS_buffer* entry, u8* flag) {
    // A routine chosen by the caller is kept; otherwise the entry goes to the layer-1 task.
    if (entry->dpc_routine == nullptr) {
        entry->dpc_routine = L1_routine;
    }
    u16 write = context->isr_ring_write % ISR_RING_SLOTS;
    // Both tests are needed: an occupied cell means a full ring, and while older entries wait in
    // the overflow list a new one must not slip into the ring ahead of them.
    if (context->isr_ring[write] == nullptr && IsListEmpty(&context->isr_overflow)) {
        context->isr_ring[write] = entry;
        context->isr_ring_write = static_cast<u16>((write + 1) % ISR_RING_SLOTS);
    } else {
        /* The ring is full: the entry waits behind it, in order. */
        InsertTailList(&context->isr_overflow, &entry->queue_entry);
    }
    if (flag != nullptr) {
        *flag = 1;
    }
}

void PhPrimitive(chan_block* block, u16 event, u8* flag) {
    /* Older primitives that waited go first, into the slots free now. */
    flush_pending(block, flag);
    // The new event may take a slot directly when nothing older is left waiting; otherwise it
    // would overtake those events.
    if (block->pending_count == 0) {
        if (KS_buffer* slot = take_carrier(block)) {
            post_primitive(block, slot, event, flag);
            return;
        }
    }
    /* No slot is free: the primitive waits for one. A full queue keeps the
       latest state in its last place. */
    if (block->pending_count == PENDING_EVENTS) {
        // If the queue had 8 places and pending_first were 2, the last place would be (2 + 7) % 8
        // = 1. The event there is replaced and the older seven keep their order.
        block->pending_event[(block->pending_first + PENDING_EVENTS - 1) % PENDING_EVENTS] = event;
        return;
    }
    // With 8 places, pending_first at 2 and three events waiting, the new one would go to place 5.
    block->pending_event[(block->pending_first + block->pending_count) % PENDING_EVENTS] = event;
    ++block->pending_count;
}

void Check_Rx_Buffer(chan_block* block, u8* flag) {
    // A set rx_pointer means that a slot is receiving already; starting over would throw away its
    // count. V.110 channels take no slot through this call.
    if (block->b_mode == B_MODE_V110 || block->rx_pointer != nullptr) {
        return;
    }
    Rx_Take_Slot(block, flag);
}

void Rx_Take_Slot(chan_block* block, u8* flag) {
    // The count restarts even when no slot is found. rx_pointer is then left as it was, which is
    // null when the call came from Check_Rx_Buffer, and Rx_Store refuses octets.
    block->rx_count = 0;
    u16 index = block->rx_next % RX_SLOTS;
    for (u16 step = 0; step < RX_SLOTS; ++step, index = static_cast<u16>((index + 1) % RX_SLOTS)) {
        KS_buffer* slot = &block->rx_ring[index];
        // The ring has caught up with a frame that the DPC has not yet taken. The search ends here
        // instead of passing it, and rx_next stays as it was for the next attempt.
        if (slot->task_event == L1_RX_FRAME) {
            return;
        }
        // A slot that carries a primitive is skipped; it comes back when L1_release_slot clears
        // its event.
        if (slot->task_event != 0) {
            continue;
        }
        if (KS_buffer* buffer = slot_buffer(slot)) {
            block->rx_current = index;
            block->rx_next = static_cast<u16>((index + 1) % RX_SLOTS);
            block->rx_pointer = buffer->data;
            return;
        }
        // The slot is free but has no buffer, so it is sent to the layer-1 task to ask for one.
        // Its event now marks it busy, which keeps later searches from asking again, and this
        // search goes on with the next slot.
        post_primitive(block, slot, L1_RX_NEEDS_BUFFER, flag);
    }
}

void Reset_Tx_Buffer(ORVA100_Context* context, u8 channel, u8* flag) {
    if (channel >= CHANNELS) {
        return;
    }
    chan_block& block = context->chan_block[channel];
    for (KS_buffer*& frame : block.tx_ring) {
        if (frame == nullptr) {
            continue;
        }
        // The cell is emptied before the frame is handed on, because with a null flag the worker
        // thread may own the frame straight away.
        KS_buffer* done = frame;
        frame = nullptr;
        done->task_event = L1_TX_DONE;
        hand_over(context, done, flag);
    }
    // With the ring empty, both indexes must restart together: the next frame goes into cell 0,
    // and Tx_Current reads from there.
    block.tx_read = 0;
    block.tx_write = 0;
    block.tx_pointer = nullptr;
    block.tx_remaining = 0;
    block.tx_busy = 0;
}

void Init_Buffer_Index(ORVA100_Context* context, u8 channel) {
    if (channel >= CHANNELS) {
        return;
    }
    chan_block& block = context->chan_block[channel];
    block.rx_current = 0;
    block.rx_next = 1;
    block.rx_count = 0;
    block.tx_read = 0;
    block.tx_write = 0;
    block.tx_remaining = 0;
    block.tx_pointer = nullptr;
    block.tx_busy = 0;
    KS_buffer* first = slot_buffer(&block.rx_ring[0]);
    // The D channel can receive at once if slot 0 is free and has a buffer; rx_next is 1 because
    // slot 0 is then in use. B channels start without a pointer and get their slot from
    // Check_Rx_Buffer.
    block.rx_pointer = channel == 0 && first != nullptr && block.rx_ring[0].task_event == 0
                           ? first->data
                           : nullptr;
}

u16 Rx_Room(const chan_block* block) {
    return static_cast<u16>(block->channel == 0 ? D_RX_FRAME_MAX : POOLB_DATA_ROOM);
}

BOOLEAN Rx_Store(chan_block* block, const u8* bytes, u16 count) {
    if (block->rx_pointer == nullptr) {
        return FALSE;
    }
    // The sum is formed in 32 bits: 65000 + 1000 gives 66000 and is compared as such, where a
    // 16-bit sum would give 464. A refusal leaves the octets already stored as they are.
    if (static_cast<u32>(block->rx_count) + count > Rx_Room(block)) {
        return FALSE;
    }
    std::memcpy(block->rx_pointer + block->rx_count, bytes, count);
    block->rx_count = static_cast<u16>(block->rx_count + count);
    return TRUE;
}

void Rx_Discard(chan_block* block) {
    // Slot and pointer are kept, so the next frame overwrites the discarded one in the same
    // buffer.
    block->rx_count = 0;
}

void Rx_Frame_End(chan_block* block, u8* flag) {
    if (block->rx_pointer == nullptr) {
        return;
    }
    ORVA100_Context* context = block->context;
    KS_buffer* slot = &block->rx_ring[block->rx_current % RX_SLOTS];
    if (Card* card = context->card) {
        ++card->statistics.frames_in[block->channel];
        card->statistics.bytes_in[block->channel] += block->rx_count;
    }
    context->l1_events_isr |= L1_BIT_COUNTED;
    // The length must be in the slot before the event is posted, since DispatchInData reads it
    // from there.
    slot->length = block->rx_count;
    post_primitive(block, slot, L1_RX_FRAME, flag);
    // The buffer now belongs to the frame on its way up. Until Check_Rx_Buffer finds another slot,
    // Rx_Store refuses octets and a second end of frame does nothing.
    block->rx_pointer = nullptr;
    block->rx_count = 0;
}

u16 Rx_Limit(const chan_block* block) {
    const u16 room = Rx_Room(block);
    if (block->channel == 0) {
        return room < D_FRAME_MAX_OCTETS ? room : u16{D_FRAME_MAX_OCTETS};
    }
    u16 limit = block->block_size;
    // V.110 uses TRANSPARENT_BLOCK whatever the block size, and transparent mode does so when none
    // is set. HDLC without a block size may fill the buffer. With a block size of 128 and more
    // room than that, HDLC gets 128.
    if (block->b_mode == B_MODE_V110 || (limit == 0 && block->b_mode == B_MODE_TRANSPARENT)) {
        limit = TRANSPARENT_BLOCK;
    } else if (limit == 0) {
        limit = room;
    }
    return limit < room ? limit : room;
}

void Rx_Fifo_Block(chan_block* block, const u8* octets, u16 count, u8* dropping) {
    // Once part of a frame is lost, the rest is ignored too, up to the end of the frame. Otherwise
    // its tail would be taken for a complete frame.
    if (*dropping != 0) {
        return;
    }
    // With a limit of 260, 256 octets stored and a block of 32, the sum is 288: the whole frame is
    // given up, not just the 28 octets too many.
    if (block->rx_pointer == nullptr || block->rx_count + count > Rx_Limit(block) ||
        !Rx_Store(block, octets, count)) {
        Rx_Discard(block);
        *dropping = 1;
    }
}

void Rx_Good_End(chan_block* block, u8* dropping, u8* flag) {
    // The chip saw a good end, but part of the frame was dropped, so it counts as an error and is
    // not passed up. Clearing the mark lets the next frame be stored.
    if (*dropping != 0) {
        *dropping = 0;
        Rx_Discard(block);
        L1_Count_Error(block->context, L1_ERR_BAD_FRAME, block->channel);
        return;
    }
    Rx_Frame_End(block, flag);
}

void Rx_Bad_End(chan_block* block, u8* dropping) {
    *dropping = 0;
    // The slot stays in use for the next frame. No error is counted at this point.
    Rx_Discard(block);
}

void Rx_Transparent(chan_block* block, const u8* octets, u16 count, u8* flag) {
    /* A block holds at most the block size the call's application
       registered: the octets of one FIFO read beyond it go on into the
       next buffers, so that the application is never handed a block longer
       than it can take (which it would lose). */
    while (count > 0 && block->rx_pointer != nullptr) {
        const u16 room = Rx_Room(block);
        // With block size 128 and 200 octets read into an empty buffer, the first pass stores 128
        // and closes the block, and the second stores 72 and leaves it open. Without a block size,
        // the remaining count is the size, so an empty buffer is closed after one read.
        u16 size = block->block_size != 0 ? block->block_size : count;
        size = size > room ? room : size;
        // If the buffer already holds size octets or more, left is 0 and the pass just closes the
        // block. Without this test the subtraction would wrap to a large number.
        const u16 left = size > block->rx_count ? static_cast<u16>(size - block->rx_count) : u16{0};
        const u16 first = count < left ? count : left;
        Rx_Store(block, octets, first);
        octets += first;
        count = static_cast<u16>(count - first);
        if (block->rx_count >= size) {
            Rx_Frame_End(block, flag);
            // The loop needs a fresh slot to go on. If none is found rx_pointer stays null, the
            // loop ends and the remaining octets of this read are not stored.
            Check_Rx_Buffer(block, flag);
        }
    }
}

void L1_Count_Error(ORVA100_Context* context, u8 kind, u8 channel) {
    if (Card* card = context->card) {
        // Kind and channel index the counters without a check, so the caller must keep both in
        // range.
        ++card->statistics.error_counts[kind][channel];
    }
    // No flag is raised here: the bit by itself does not request a DPC and goes out with one
    // requested for another reason.
    context->l1_events_isr |= L1_BIT_COUNTED;
}

void L1_Set_Event(ORVA100_Context* context, u32 bits, u8* flag) {
    context->l1_events_isr |= bits;
    *flag = 1;
}

KS_buffer* Tx_Frame_End(chan_block* block, u8* flag) {
    ORVA100_Context* context = block->context;
    const u16 read = block->tx_read % TX_RING_SLOTS;
    KS_buffer* frame = block->tx_ring[read];
    // An empty cell skips the hand-back and leaves tx_read in place, so the frame is neither
    // counted nor returned twice.
    if (frame != nullptr) {
        block->tx_ring[read] = nullptr;
        if (Card* card = context->card) {
            ++card->statistics.frames_out[block->channel];
            card->statistics.bytes_out[block->channel] += frame->length;
        }
        context->l1_events_isr |= L1_BIT_COUNTED;
        frame->task_event = L1_TX_DONE;
        frame->address.channel = block->channel;
        hand_over(context, frame, flag);
        block->tx_read = static_cast<u16>((read + 1) % TX_RING_SLOTS);
    }
    KS_buffer* next = block->tx_ring[block->tx_read];
    // With tx_busy at 0, the next frame written makes sync_write start the chip again. While a
    // next frame exists the mark stays set and the caller carries on with it.
    if (next == nullptr) {
        block->tx_busy = 0;
        block->tx_pointer = nullptr;
        block->tx_remaining = 0;
    }
    return next;
}

KS_buffer* Tx_Current(chan_block* block) {
    KS_buffer* frame = block->tx_ring[block->tx_read % TX_RING_SLOTS];
    // L1_TX_IN_RING means that the frame has not been started. The first call loads pointer and
    // length and changes the event to L1_TX_DONE; later calls for the same frame therefore leave
    // the progress alone.
    if (frame != nullptr && frame->task_event == L1_TX_IN_RING) {
        frame->task_event = L1_TX_DONE;
        frame->dpc_routine = L1_routine;
        block->tx_pointer = frame->data;
        block->tx_remaining = frame->length;
    }
    return frame;
}

void Tx_Rewind(chan_block* block) {
    KS_buffer* frame = block->tx_ring[block->tx_read % TX_RING_SLOTS];
    // L1_TX_DONE on a frame still in the ring means that it was started, so it is sent again from
    // its first octet. A frame not yet started needs no rewind, as Tx_Current will load it.
    if (frame != nullptr && frame->task_event == L1_TX_DONE) {
        block->tx_pointer = frame->data;
        block->tx_remaining = frame->length;
    }
}

void Tx_Fill_Transparent(chan_block* block, u8* out, u32 size, u8* flag) {
    u32 filled = 0;
    // Example: size is 32, with frames of 20 and 50 octets waiting. The first pass copies 20 and
    // ends that frame, the second copies 12 and leaves 38 for the next call. The limit on frames
    // keeps the loop finite even when frames have no octets.
    for (u32 frames = 0; filled < size && frames < TX_RING_SLOTS; ++frames) {
        if (Tx_Current(block) == nullptr) {
            break;
        }
        const u32 want = size - filled;
        const u32 n = block->tx_remaining < want ? block->tx_remaining : want;
        RtlCopyMemory(out + filled, block->tx_pointer, n);
        block->tx_pointer += n;
        block->tx_remaining = static_cast<u16>(block->tx_remaining - n);
        filled += n;
        if (block->tx_remaining != 0) {
            break;
        }
        Tx_Frame_End(block, flag);
    }
    // What no frame could fill gets the idle pattern. It is indexed by the position in the output,
    // not from where the data ended, so the pattern keeps its phase within the block.
    for (u32 at = filled; at < size; ++at) {
        out[at] = block->idle_fill[at % sizeof(block->idle_fill)];
    }
}

void Tx_Hdlc(chan_block* block, Tx_Write_Routine write, const void* chip, u8* flag) {
    if (Tx_Current(block) == nullptr) {
        block->tx_busy = 0;
        return;
    }
    if (block->tx_remaining != 0) {
        write(block, chip);
        return;
    }
    // The frame has been written completely, so it is handed back. The next one must be loaded by
    // Tx_Current before the write, because Tx_Frame_End does not set tx_pointer for it.
    if (Tx_Frame_End(block, flag) != nullptr) {
        Tx_Current(block);
        write(block, chip);
    }
}

void Start_T4(chan_block* d, u8* flag) {
    ORVA100_Context* context = d->context;
    // The flag makes repeated calls post a single start. The timer itself is not touched under the
    // lock; the primitive takes the request out to the layer-1 task.
    if (context->t4_running == 0) {
        context->t4_running = 1;
        PhPrimitive(d, L1_T4_START, flag);
    }
}

void Stop_T4(chan_block* d, u8* flag) {
    ORVA100_Context* context = d->context;
    if (context->t4_running != 0) {
        context->t4_running = 0;
        PhPrimitive(d, L1_T4_STOP, flag);
    }
}

void L1_Info2_Received(chan_block* d, u8* flag) {
    ORVA100_Context* context = d->context;
    // T4 is checked before the state changes, since L1_New_State overwrites the F8 that this test
    // looks for.
    if (context->l1_state == L1_STATE_F8) {
        Stop_T4(d, flag);
    }
    L1_Set_Event(context, L1_BIT_INFO2, flag);
    L1_New_State(context, L1_STATE_F6, flag);
}

BOOLEAN L1_Info4_Received(chan_block* d, u8 code, u8 p10, u8* flag) {
    ORVA100_Context* context = d->context;
    // Already activated: the indication is noted as unhandled and FALSE tells the caller that
    // there is nothing to activate. TRUE leaves the state as it was; L1_Activated does the change
    // to F7.
    if (context->l1_state == L1_STATE_F7) {
        L1_Unhandled_Indication(context, code, flag);
        return FALSE;
    }
    L1_Set_Event(context, p10 ? L1_BIT_INFO4_P10 : L1_BIT_INFO4_P8, flag);
    return TRUE;
}

void L1_Activated(chan_block* d, u8* flag) {
    ORVA100_Context* context = d->context;
    // Frames left from before the activation are returned first, which also clears tx_busy. F7 is
    // set next, because sync_write starts D-channel frames in that state alone.
    Reset_Tx_Buffer(context, 0, flag);
    L1_New_State(context, L1_STATE_F7, flag);
    d->active = 1;
    // Posted ahead of the T4 stop, so the layer-1 task is given the activation first.
    PhPrimitive(d, L1_ACTIVATE_IND, flag);
    Stop_T4(d, flag);
}

void Request_Dpc(ORVA100_Context* context, u8 flag) {
    // The mark stays set until Sync_Get_Buf finds the ring empty, so an entry parked while the DPC
    // is still draining needs no second request.
    if (flag == 0 || context->dpc_queued != 0) {
        return;
    }
    context->dpc_queued = 1;
    KeInsertQueueDpc(&context->isr_dpc, nullptr, nullptr);
}

/* ---------------------------------------------------------------- state and its trace */

namespace {

// One list of number and name pairs, which L1_State_Name turns into case labels. A state number
// entered twice would therefore fail to compile.
#define ORVA_L1_STATES(X)                                                                          \
    X(1, "F1_INACTIVE")                                                                            \
    X(2, "F2_SENSING")                                                                             \
    X(L1_STATE_F3, "F3_DEACTIVATED")                                                               \
    X(L1_STATE_F4, "F4_AWAITING_SIGNAL")                                                           \
    X(L1_STATE_F5, "F5_IDENTIFYING_INPUT")                                                         \
    X(L1_STATE_F6, "F6_SYNCHRONISED")                                                              \
    X(L1_STATE_F7, "F7_ACTIVATED")                                                                 \
    X(L1_STATE_F8, "F8_LOST_FRAMING")

void note(ORVA100_Context* context, const L1_note& entry, u8* flag) {
    const u8 next = static_cast<u8>((context->l1_note_write + 1) % L1_NOTES);
    // One cell always stays free, so that equal indexes mean empty. If there were 8 cells, write
    // at 7 and read at 0 would mean full: the new note is dropped and the older ones are kept.
    if (next != context->l1_note_read % L1_NOTES) {
        context->l1_notes[context->l1_note_write % L1_NOTES] = entry;
        context->l1_note_write = next;
    }
    context->l1_events_isr |= L1_BIT_NOTED;
    if (flag != nullptr) {
        *flag = 1;
    }
}

struct StateStep {
    ORVA100_Context* context;
    u8 state;
};

BOOLEAN sync_set_state(PVOID argument) {
    auto* step = static_cast<StateStep*>(argument);
    // No flag is given, as L1_Set_State collects the notes itself right after the locked step.
    L1_New_State(step->context, step->state, nullptr);
    return TRUE;
}

// The notes are copied out under the lock and logged after it is released, so the log calls do not
// hold off the interrupt.
struct Notes {
    ORVA100_Context* context;
    L1_note taken[L1_NOTES];
    u32 count;
};

BOOLEAN sync_take_notes(PVOID argument) {
    auto* notes = static_cast<Notes*>(argument);
    ORVA100_Context* context = notes->context;
    notes->count = 0;
    while (context->l1_note_read != context->l1_note_write && notes->count < L1_NOTES) {
        notes->taken[notes->count++] = context->l1_notes[context->l1_note_read % L1_NOTES];
        context->l1_note_read = static_cast<u8>((context->l1_note_read + 1) % L1_NOTES);
    }
    return TRUE;
}

} // namespace

const char* L1_State_Name(u8 state) {
    switch (state) {
#define ORVA_L1_STATE_NAME(value, name)                                                            \
    case value:                                                                                    \
        return name;
        // Each pair of the list becomes one case that returns its name.
        ORVA_L1_STATES(ORVA_L1_STATE_NAME)
#undef ORVA_L1_STATE_NAME
    default:
        return "unknown";
    }
}

void L1_New_State(ORVA100_Context* context, u8 state, u8* flag) {
    const u8 from = context->l1_state;
    context->l1_state = state;
    // Setting the same state again is stored but leaves no note.
    if (from != state) {
        note(context, {from, state, 0, 0}, flag);
    }
}

void L1_Unhandled_Indication(ORVA100_Context* context, u8 code, u8* flag) {
    // From and to are both the current state; the last field set to 1 makes L1_Log_Notes report
    // the code instead of a change of state.
    note(context, {context->l1_state, context->l1_state, code, 1}, flag);
}

void L1_Set_State(ORVA100_Context* context, u8 state) {
    StateStep step{context, state};
    Sync_Run(context, sync_set_state, &step);
    L1_Log_Notes(context);
}

void L1_Log_Notes(ORVA100_Context* context) {
    Notes notes;
    notes.context = context;
    Sync_Run(context, sync_take_notes, &notes);
    Card* card = context->card;
    for (u32 i = 0; i < notes.count; ++i) {
        const L1_note& entry = notes.taken[i];
        if (entry.unhandled != 0) {
            char code[16];
            // A code of 12 is logged as C/I 0x0C. An 8-bit code takes two hex digits, so the text
            // has 8 characters and fits.
            std::snprintf(code, sizeof code, "C/I 0x%02X", entry.code);
            Log_Unhandled(card, "L1", L1_State_Name(entry.from), code);
        } else {
            Log_StateChange(card, "L1", L1_State_Name(entry.from), L1_State_Name(entry.to));
        }
    }
}

/* ---------------------------------------------------------------- deferred procedure call */

namespace {

// The kernel passes the context as the second argument, while DpcForISR expects it as the last.
void dpc_thunk(PKDPC dpc, PVOID context, PVOID, PVOID) {
    DpcForISR(dpc, nullptr, nullptr, context);
}

} // namespace

void L1_InitDpc(ORVA100_Context* context) {
    // The list head must be valid before the first Park_Handoff, which tests it with IsListEmpty.
    // L1_BindDpc by itself leaves the list as it is.
    InitializeListHead(&context->isr_overflow);
    L1_BindDpc(context);
}

void L1_BindDpc(ORVA100_Context* context) {
    KeInitializeDpc(&context->isr_dpc, dpc_thunk, context);
}

BOOLEAN Sync_Get_Flag(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    // The bits are added by OR, so those from an earlier DPC that are still set in l1_events are
    // not lost. Copying and clearing in one locked step keeps a bit set by the interrupt from
    // vanishing in between.
    context->l1_events |= context->l1_events_isr;
    context->l1_events_isr = 0;
    return TRUE;
}

BOOLEAN Sync_Get_Buf(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    const u16 read = context->isr_ring_read % ISR_RING_SLOTS;
    context->isr_taken = context->isr_ring[read];
    if (context->isr_taken != nullptr) {
        context->isr_ring[read] = nullptr;
        context->isr_ring_read = static_cast<u16>((read + 1) % ISR_RING_SLOTS);
        /* The oldest waiting entry takes the place just freed. */
        if (!IsListEmpty(&context->isr_overflow)) {
            KS_buffer* waiting =
                CONTAINING_RECORD(RemoveHeadList(&context->isr_overflow), KS_buffer, queue_entry);
            // Entries wait in the list when the ring is full, so the write index points at the
            // cell just emptied. In a ring of 4 with read and write at 1, the waiting entry goes
            // into cell 1 and write moves to 2; it is read after cells 2, 3 and 0.
            const u16 write = context->isr_ring_write % ISR_RING_SLOTS;
            context->isr_ring[write] = waiting;
            context->isr_ring_write = static_cast<u16>((write + 1) % ISR_RING_SLOTS);
        }
        return TRUE;
    }
    /* Nothing is left: the next entry parked queues the DPC again. Checked
       and cleared in one locked step, so no entry waits unseen. */
    context->dpc_queued = 0;
    return TRUE;
}

BOOLEAN Sync_Clear_Char(PVOID byte) {
    *static_cast<u8*>(byte) = 0;
    return TRUE;
}

void DpcForISR(PKDPC, PVOID, PVOID, PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    context->dpc_running = 1;
    Sync_Run(context, Sync_Get_Flag, context);
    // The worker thread is woken for the event bits here; the parked entries below are posted one
    // by one instead.
    if (context->l1_events != 0) {
        KeReleaseSemaphore(&context->task_semaphore, DPC_WAKE_BOOST, DPC_WAKE_COUNT, FALSE);
    }
    for (;;) {
        // One entry is fetched per locked step. Dispatching and posting happen with the lock
        // released, as buffers may not be allocated nor tasks posted under it.
        Sync_Run(context, Sync_Get_Buf, context);
        KS_buffer* taken = context->isr_taken;
        context->isr_taken = nullptr;
        if (taken == nullptr) {
            break;
        }
        // The event alone is not enough: the address must also lie in a receive ring before the
        // entry is treated as a slot with a buffer to pass up.
        if (taken->task_event == L1_RX_FRAME && in_rx_ring(context, taken)) {
            DispatchInData(context, taken);
        } else {
            PutTaskH(taken->dpc_routine != nullptr ? taken->dpc_routine : L1_routine, taken,
                     L1_TASK_BOOST, 1);
        }
    }
    context->dpc_running = 0;
}

void DispatchInData(ORVA100_Context* context, KS_buffer* slot) {
    const u8 channel = slot->address.channel;
    KS_buffer* data = slot_buffer(slot);
    // Without a usable channel or a buffer there is nothing to deliver, but the slot still has to
    // be released or it would stay busy.
    if (channel >= CHANNELS || data == nullptr) {
        L1_release_slot(context, slot);
        return;
    }
    const u16 length = slot->length;
    if (length > Rx_Room(&context->chan_block[channel])) {
        /* Longer than the buffer holds: dropped whole. */
        L1_release_slot(context, slot);
        return;
    }
    // The filled buffer itself goes up, without copying; the slot gets a new one in its place.
    data->task_event = PH_DATA_IND;
    data->length = length;
    data->address.channel = channel;
    data->context = context;
    TaskRoutine to = L2_routine;
    if (channel == 0) {
        KS_buffer* fresh = allocate_buffer(context, POOL_D);
        if (fresh != nullptr) {
            // The data pointer moves back by the greatest frame length, so a frame of that length
            // ends where the pointer stood after allocation.
            fresh->data -= D_RX_FRAME_MAX;
        }
        // If the allocation failed the slot is left without a buffer, and Rx_Take_Slot later asks
        // for one with L1_RX_NEEDS_BUFFER.
        set_slot_buffer(slot, fresh);
    } else {
        chan_tab* entry = context->Task_data[TASK_DATA_L1].table.chan[channel];
        cst* call = entry != nullptr ? entry->call : nullptr;
        if (call == nullptr) {
            /* No call holds the channel: the frame is dropped and the slot
               keeps its buffer. */
            L1_release_slot(context, slot);
            return;
        }
        data->call = call;
        set_slot_buffer(slot, allocate_buffer(context, channel));
        const u16 b1 = call->plci_part.b1_protocol;
        const u16 b2 = call->plci_part.b2_protocol;
        const bool to_lapd = b2 == 0 || b2 == 2 || (b2 >= 8 && b2 <= 12) || b2 == 0xFFFF;
        // Examples: b1 0 with b2 0 goes to L2_routine; b1 0 with b2 1 goes to NCCI_routine, as 1
        // is not in the list; b1 1 goes to NCCI_routine whatever b2 is.
        to = b1 == 1 || b1 == 2 || !to_lapd ? NCCI_routine : L2_routine;
    }
    // Released after the buffer was exchanged, because from here on the interrupt routine may
    // receive into the slot again.
    L1_release_slot(context, slot);
    if (Card* card = context->card) {
        // Logged before posting: once PutTaskH has the buffer, the receiving task may already be
        // using it.
        Log_Channel_Data(card, data->data, length, channel, 1);
    }
    PutTaskH(to, data, L1_TASK_BOOST, 1);
}

/* ---------------------------------------------------------------- locked routines */

BOOLEAN Sync_Run(ORVA100_Context* context, PKSYNCHRONIZE_ROUTINE routine, PVOID argument) {
    if (context->card_type == CARD_TYPE_PASSIVE_USB) {
        /* No interrupt object: the USB adapter's layer-1 lock keeps the
           D-in and USB-thread paths out instead. */
        C541_Context* pstC541 = C541_Ctx(context);
        KIRQL irql;
        // A spin lock cannot be taken twice by its holder, so a routine run through Sync_Run must
        // not call Sync_Run itself. Locked steps call one another directly instead.
        KeAcquireSpinLock(&pstC541->l1_lock, &irql);
        const BOOLEAN result = routine(argument);
        KeReleaseSpinLock(&pstC541->l1_lock, irql);
        return result;
    }
    if (context->interrupt != nullptr) {
        return KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), routine,
                                      argument);
    }
    // Without an interrupt object the routine runs directly and no lock is held.
    return routine(argument);
}

BOOLEAN Sync_ChangeDChanState(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    // The chip routine gets the context alone, so requested_d_state has to be set before this
    // step, as Phys_Activate does.
    if (context->l1_ops != nullptr && context->l1_ops->change_d_state != nullptr) {
        context->l1_ops->change_d_state(context);
    }
    return TRUE;
}

BOOLEAN Sync_L1_Activate(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    if (context->l1_ops != nullptr && context->l1_ops->l1_activate != nullptr) {
        context->l1_ops->l1_activate(context);
    }
    return TRUE;
}

namespace {

BOOLEAN sync_write(chan_block* block) {
    ORVA100_Context* context = block->context;
    KS_buffer* frame = block->frame_to_send;
    if (frame == nullptr) {
        return FALSE;
    }
    // The frame leaves the hand-over field before it is placed, so it has one owner: the ring or
    // the waiting queue.
    block->frame_to_send = nullptr;
    const u16 write = block->tx_write % TX_RING_SLOTS;
    // The cell at the write index is still in use, so the ring is full and the frame goes to the
    // waiting queue. TRUE here means that the frame was accepted, not that it is being sent.
    if (block->tx_ring[write] != nullptr) {
        enqueue(&block->tx_queue, frame, 0);
        return TRUE;
    }
    frame->task_event = L1_TX_IN_RING;
    frame->address.channel = block->channel;
    block->tx_ring[write] = frame;
    block->tx_write = static_cast<u16>((write + 1) % TX_RING_SLOTS);
    // No start is needed in these modes. In transparent mode Tx_Fill_Transparent finds the frame
    // in the ring and sends idle octets while there is none.
    if (block->channel != 0 &&
        (block->b_mode == B_MODE_TRANSPARENT || block->b_mode == B_MODE_V110)) {
        return TRUE;
    }
    // A running transmission reaches the new frame through Tx_Frame_End, so a second start would
    // disturb it. Outside F7 a D-channel frame stays in the ring without a start.
    if (block->tx_busy != 0 || (block->channel == 0 && context->l1_state != L1_STATE_F7)) {
        return TRUE;
    }
    if (block->tx_ring[block->tx_read % TX_RING_SLOTS] == nullptr) {
        return TRUE;
    }
    // Set before start_tx, so that a Tx_Frame_End reached from within it can clear the mark.
    // Setting it afterwards would leave an idle channel looking busy.
    block->tx_busy = 1;
    if (context->l1_ops != nullptr && context->l1_ops->start_tx != nullptr) {
        context->l1_ops->start_tx(context, block);
    }
    return TRUE;
}

} // namespace

BOOLEAN Sync_Write_D(PVOID block) {
    return sync_write(static_cast<chan_block*>(block));
}

BOOLEAN Sync_Write_B(PVOID block) {
    return sync_write(static_cast<chan_block*>(block));
}

/* ---------------------------------------------------------------- the layer-1 task's operations */

void L1_release_slot(ORVA100_Context* context, KS_buffer* slot) {
    if (slot == nullptr) {
        return;
    }
    // Entries outside the receive rings have no waiting primitives behind them, so clearing the
    // event is enough.
    if (!in_rx_ring(context, slot)) {
        slot->task_event = 0;
        return;
    }
    // This takes the lock through Sync_Run, so the function must not be called with the lock held.
    SlotRelease release{context, slot, 0};
    Sync_Run(context, sync_release_slot, &release);
}

BOOLEAN Phys_Activate(ORVA100_Context* context) {
    // The result tells whether layer 1 can be used now: TRUE in F6 to F8, FALSE while an
    // activation still has to complete.
    const u8 state = context->l1_state;
    if (context->card_type == CARD_TYPE_PASSIVE_USB) {
        if (state == L1_STATE_F3) {
            C541_D_Command(C541_Ctx(context), C541_D_OUT_COMMAND, C541_ACTIVATE_PARAMETER);
            return FALSE;
        }
        return state >= L1_STATE_F6 && state <= L1_STATE_F8 ? TRUE : FALSE;
    }
    if (context->u_interface == 0) {
        // A T4 left over from a loss of framing is cancelled first. The flag is cleared under the
        // lock, since Start_T4 and Stop_T4 use it on the interrupt side.
        if (context->t4_timer != nullptr || context->t4_running != 0) {
            Sync_Run(context, Sync_Clear_Char, &context->t4_running);
            stop_handle(context, &context->t4_timer);
        }
        if (state == L1_STATE_F3) {
            // T3 is started before the request goes to the chip, so the attempt is limited in time
            // from its beginning.
            restart_t3(context);
            context->requested_d_state = D_STATE_ACTIVATE;
            Sync_Run(context, Sync_ChangeDChanState, context);
            return FALSE;
        }
        return state >= L1_STATE_F6 && state <= L1_STATE_F8 ? TRUE : FALSE;
    }
    switch (state) {
    case L1_STATE_F3:
    case L1_STATE_F4:
        restart_t3(context);
        Sync_Run(context, Sync_L1_Activate, context);
        return FALSE;
    // The chip is asked to activate again here too, but without T3, and the caller may already use
    // the layer.
    case L1_STATE_F6:
    case L1_STATE_F8:
        Sync_Run(context, Sync_L1_Activate, context);
        return TRUE;
    default:
        return TRUE;
    }
}

void Phys_Activate_Bchannel(ORVA100_Context* context, u8 channel) {
    if (channel == 0 || channel >= CHANNELS) {
        return;
    }
    chan_block& block = context->chan_block[channel];
    if (block.b_mode == B_MODE_V110) {
        /* The rate adaptation is ready before the chip asks for data. */
        v110Init(context, channel);
        const chan_tab* entry = context->Task_data[TASK_DATA_L1].table.chan[channel];
        // The configuration stays all zero if no call holds the channel.
        v110_config config{};
        if (entry != nullptr && entry->call != nullptr) {
            const u16* b1 = entry->call->plci_part.b1_config;
            config = {b1[0], b1[1], b1[2], b1[3]};
        }
        v110Open(&block.v110, &config, block.block_size);
    }
    // The USB path is not run through Sync_Run, because its LED request waits and waiting is not
    // possible under a spin lock.
    if (context->card_type == CARD_TYPE_PASSIVE_USB) {
        usb_b_activate(context, &block);
        return;
    }
    ChipCall call{context, &block, 0};
    Sync_Run(context, sync_b_setup, &call);
}

void Phys_Deactivate_Bchannel(ORVA100_Context* context, u8 channel) {
    if (channel == 0 || channel >= CHANNELS) {
        return;
    }
    // The chip or the streams are stopped before the ring is emptied below, so no frame is handed
    // back while it is still being sent.
    if (context->card_type == CARD_TYPE_PASSIVE_USB) {
        usb_b_deactivate(context, &context->chan_block[channel]);
    } else {
        ChipCall call{context, &context->chan_block[channel], 0};
        Sync_Run(context, sync_b_shutdown, &call);
    }
    /* Frames still in the ring go back through the layer-1 task as
       transmitted. */
    TxReturn tx{context, channel, 0};
    Sync_Run(context, sync_reset_tx, &tx);
    v110Close(&context->chan_block[channel].v110);
}

namespace {

BOOLEAN sync_b_restore(PVOID argument) {
    auto* call = static_cast<ChipCall*>(argument);
    u8 flag = 0;
    // Ring and chip are set up anew in one locked step, so no interrupt sees one without the
    // other. The setup is called directly because the lock is already held.
    Reset_Tx_Buffer(call->context, call->block->channel, &flag);
    sync_b_setup(call);
    Request_Dpc(call->context, flag);
    return TRUE;
}

} // namespace

void L1_Restore_Bchannels(ORVA100_Context* context) {
    for (u8 channel = 1; channel < CHANNELS; ++channel) {
        chan_block& block = context->chan_block[channel];
        // The mark survives a chip reset and tells which B channels were in use. Channel 0 is left
        // out by the start of the loop.
        if (block.active != 0) {
            ChipCall call{context, &block, 0};
            Sync_Run(context, sync_b_restore, &call);
        }
    }
}

void Phys_Speech(ORVA100_Context* context, u8 channel, u8 on, u8 codec) {
    if (context->analog_port == 0) {
        return;
    }
    if (on != 0) {
        POTS_Phys_Connect(context, channel, codec);
    } else {
        POTS_Phys_Disconnect(context, channel);
    }
}

void Phys_Loopback(ORVA100_Context* context, u8 on) {
    if (context->card_type == CARD_TYPE_PASSIVE_USB) {
        C541_Loopback(C541_Ctx(context), on);
        return;
    }
    // Loopback concerns the whole chip, so there is no block to pass.
    ChipCall call{context, nullptr, on};
    Sync_Run(context, sync_loopback, &call);
}

void ClearAllSystemResource(ORVA100_Context* context) {
    // Timers and the upper layers' links are ended before L1_Release empties the rings and queues.
    stop_handle(context, &context->t3_timer);
    stop_handle(context, &context->idle_release_timer);
    l2p_rel_all(context);
    /* The chip is reset at the next start: the network's data links and
       TEIs are not kept over it, and layer 2 starts as at the first
       start. */
    l2m_rel_all(context);
    for (tei_state& link : context->tei_state) {
        stop_handle(context, &link.spid_timer);
    }
    for (cst& record : context->cst) {
        for (KS_buffer*& timer : record.l3.timers) {
            stop_handle(context, &timer);
        }
    }
    if (context->analog_port != 0) {
        POTS_Phys_Client_Exit(context);
    }
    L1_Release(context);
}

void L1_Release(ORVA100_Context* context) {
    // Taken out of the queue first, so that a DPC still waiting there does not start on a ring
    // that is being emptied.
    KeRemoveQueueDpc(&context->isr_dpc);
    stop_handle(context, &context->t3_timer);
    stop_handle(context, &context->t4_timer);
    for (KS_buffer*& timer : context->detect_timer) {
        stop_handle(context, &timer);
    }
    context->t4_running = 0;
    /* Entries of the hand-off ring: slots go back to their channel, frames
       to their pool. */
    for (KS_buffer*& entry : context->isr_ring) {
        KS_buffer* taken = entry;
        entry = nullptr;
        // Embedded slots are part of the context and must not be given to the pool; clearing the
        // event frees them.
        if (taken != nullptr && !embedded(context, taken)) {
            deallocate_buffer(context, taken);
        } else if (taken != nullptr) {
            taken->task_event = 0;
        }
    }
    // A null link means that L1_InitDpc has not set up the list head. IsListEmpty would report
    // such a head as not empty, and removing an entry would follow a null pointer.
    if (context->isr_overflow.Flink != nullptr) {
        while (!IsListEmpty(&context->isr_overflow)) {
            KS_buffer* taken =
                CONTAINING_RECORD(RemoveHeadList(&context->isr_overflow), KS_buffer, queue_entry);
            if (!embedded(context, taken)) {
                deallocate_buffer(context, taken);
            } else {
                taken->task_event = 0;
            }
        }
    }
    context->isr_ring_read = 0;
    context->isr_ring_write = 0;
    context->dpc_queued = 0;
    for (chan_block& block : context->chan_block) {
        for (KS_buffer*& frame : block.tx_ring) {
            deallocate_buffer(context, frame);
            frame = nullptr;
        }
        deallocate_buffer(context, block.frame_to_send);
        block.frame_to_send = nullptr;
        clear_L1_queue(context, block.channel);
        for (KS_buffer& slot : block.rx_ring) {
            // The slot becomes free again, while a buffer attached to it stays attached.
            slot.task_event = 0;
        }
        // Primitives still waiting for a slot are forgotten, so none from before the release is
        // posted after a new start.
        block.pending_count = 0;
        block.pending_first = 0;
        block.active = 0;
        block.b_mode = 0;
        // Reception is off from here until Init_Buffer_Index or Check_Rx_Buffer sets the pointer
        // again.
        block.rx_pointer = nullptr;
        block.tx_read = block.tx_write = 0;
        block.tx_busy = 0;
        block.tx_pointer = nullptr;
        block.tx_remaining = 0;
    }
}

} // namespace isdnorva
