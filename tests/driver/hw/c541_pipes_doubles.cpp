// Stand-ins for the USB adapter's D-channel message side, linked into the
// pipe tests only while the driver has none: plain locked queues whose
// messages come from the context's pools, idle D-out packets, and a
// record of what came in.
#include "c541_pipes_doubles.h"

#include "ks_buffer.h"

#include <cstring>

namespace isdnorva {

namespace c541_doubles {

// These records are globals and keep growing across tests until reset is called.
std::vector<Bytes> d_in_packets;
std::vector<Bytes> delivered[C541_QUEUES];

void reset() {
    d_in_packets.clear();
    for (std::vector<Bytes>& list : delivered) {
        list.clear();
    }
}

} // namespace c541_doubles

namespace {

// Allocation and release both ask here, so a block goes back to the pool it came from. Null stands
// for the B-out channels, whose messages vary in size and come from the general pool under
// BUFFER_POOL_TAG.
PNPAGED_LOOKASIDE_LIST pool_of(C541_Context* c, u8 channel) {
    switch (channel) {
    case C541_CH_B1_IN:
    case C541_CH_B2_IN:
        return &c->b_in_pool;
    case C541_CH_D_IN:
        return &c->d_in_pool;
    case C541_CH_D_OUT:
        return &c->d_out_pool;
    case C541_CH_RAW:
        return &c->raw_pool;
    default:
        return nullptr;
    }
}

// The longest message a channel takes, which is the size of its pool's blocks. The other channels
// are limited to 0xFFFF because the message keeps its length in 16 bits.
u32 entry_of(u8 channel) {
    switch (channel) {
    case C541_CH_B1_IN:
    case C541_CH_B2_IN:
        return C541_B_IN_ENTRY;
    case C541_CH_D_IN:
        return C541_D_IN_ENTRY;
    case C541_CH_D_OUT:
        return C541_D_OUT_ENTRY;
    case C541_CH_RAW:
        return C541_RAW_ENTRY;
    default:
        return 0xFFFF;
    }
}

// The message must already be unlinked; both callers do that under the lock and call this after
// releasing it. The attached buffer goes back to layer 1 first, and the message record is freed
// last because the data pointer is read from it.
void free_message(C541_Context* c, u8 channel, C541_MSG* message) {
    if (message->buffer != nullptr) {
        PutTaskH(message->buffer->dpc_routine, message->buffer, 31, 1);
    }
    if (PNPAGED_LOOKASIDE_LIST pool = pool_of(c, channel)) {
        ExFreeToNPagedLookasideList(pool, message->data);
    } else {
        ExFreePoolWithTag(message->data, BUFFER_POOL_TAG);
    }
    ExFreeToNPagedLookasideList(&c->msg_pool, message);
}

C541_MSG* tail_of(C541_Context* c, u8 channel) {
    KIRQL irql;
    KeAcquireSpinLock(&c->queue_lock, &irql);
    C541_MSG* tail = c->queue[channel].tail;
    KeReleaseSpinLock(&c->queue_lock, irql);
    return tail;
}

} // namespace

// Takes no lock, since C541_BuildMSG calls it while holding queue_lock and a spin lock cannot be
// taken twice by its holder.
u8 C541_CheckQueueStatus(C541_Context* pstC541, u8 channel) {
    return pstC541->queue[channel].count != 0 ? C541_QUEUE_SOME : C541_QUEUE_EMPTY;
}

u8 C541_BuildMSG(C541_Context* pstC541, u8 channel, u32 length) {
    if (channel >= C541_QUEUES || length > entry_of(channel)) {
        return C541_QUEUE_REFUSED;
    }
    auto* message = static_cast<C541_MSG*>(ExAllocateFromNPagedLookasideList(&pstC541->msg_pool));
    if (message == nullptr) {
        return C541_QUEUE_REFUSED;
    }
    PNPAGED_LOOKASIDE_LIST pool = pool_of(pstC541, channel);
    // A zero length still gets a block of one byte, so a null result can only mean that the
    // allocation failed.
    auto* data = static_cast<u8*>(
        pool != nullptr
            ? ExAllocateFromNPagedLookasideList(pool)
            : ExAllocatePoolWithTag(NonPagedPool, length != 0 ? length : 1, BUFFER_POOL_TAG));
    if (data == nullptr) {
        ExFreeToNPagedLookasideList(&pstC541->msg_pool, message);
        return C541_QUEUE_REFUSED;
    }
    // Clearing sets the buffer pointer to null, so a message without a frame posts nothing when it
    // is freed. The state stays at filling until the caller has written the data.
    std::memset(message, 0, sizeof *message);
    message->data = message->write = message->read = data;
    message->length = static_cast<u16>(length);
    message->state = C541_MSG_FILLING;
    KIRQL irql;
    KeAcquireSpinLock(&pstC541->queue_lock, &irql);
    // Read before the message is linked, so the first message into an empty queue answers
    // C541_QUEUE_EMPTY although it was queued.
    const u8 status = C541_CheckQueueStatus(pstC541, channel);
    C541_QueueMSG(&pstC541->queue[channel], message);
    KeReleaseSpinLock(&pstC541->queue_lock, irql);
    return status;
}

// The caller holds queue_lock. The byte total takes the length as it is at this moment, so the
// length must be set before.
void C541_QueueMSG(C541_Queue* queue, C541_MSG* message) {
    message->next = nullptr;
    if (queue->tail != nullptr) {
        queue->tail->next = message;
    } else {
        queue->head = message;
    }
    queue->tail = message;
    ++queue->count;
    queue->byte_total += message->length;
}

C541_MSG* C541_DequeueMSG(C541_Context* pstC541, u8 channel) {
    C541_Queue* queue = &pstC541->queue[channel];
    KIRQL irql;
    KeAcquireSpinLock(&pstC541->queue_lock, &irql);
    C541_MSG* message = queue->head;
    if (message != nullptr) {
        queue->head = message->next;
        if (queue->head == nullptr) {
            queue->tail = nullptr;
        }
        if (queue->count != 0) {
            --queue->count;
        }
    }
    // The new head is read while the lock is still held, and the old one is freed only after the
    // release. On an empty queue this is null.
    C541_MSG* next = queue->head;
    KeReleaseSpinLock(&pstC541->queue_lock, irql);
    if (message != nullptr) {
        free_message(pstC541, channel, message);
    }
    return next;
}

u8 C541_DequeueMSG_EOL(C541_Context* pstC541, u8 channel) {
    C541_Queue* queue = &pstC541->queue[channel];
    KIRQL irql;
    KeAcquireSpinLock(&pstC541->queue_lock, &irql);
    C541_MSG* message = queue->tail;
    if (message != nullptr) {
        C541_MSG* before = nullptr;
        // The list is linked forwards only, so the message before the tail has to be found from
        // the head. With a single message it stays null, and the head is cleared as well.
        for (C541_MSG* m = queue->head; m != message; m = m->next) {
            before = m;
        }
        queue->tail = before;
        if (before != nullptr) {
            before->next = nullptr;
        } else {
            queue->head = nullptr;
        }
        if (queue->count != 0) {
            --queue->count;
        }
    }
    KeReleaseSpinLock(&pstC541->queue_lock, irql);
    if (message != nullptr) {
        free_message(pstC541, channel, message);
    }
    return 0;
}

NTSTATUS C541_Clear_Channel(C541_Context* pstC541, u8 channel) {
    if (channel >= C541_QUEUES) {
        return STATUS_SUCCESS;
    }
    while (pstC541->queue[channel].head != nullptr) {
        C541_DequeueMSG(pstC541, channel);
    }
    KIRQL irql;
    KeAcquireSpinLock(&pstC541->queue_lock, &irql);
    // Removing a message lowers only the count, so the byte total is set back here.
    pstC541->queue[channel].byte_total = 0;
    pstC541->queue[channel].count = 0;
    pstC541->queue[channel].high_water = 0;
    KeReleaseSpinLock(&pstC541->queue_lock, irql);
    return STATUS_SUCCESS;
}

u8 C541_CopyL1DataToMsg(C541_Context* pstC541, u8 channel, const u8* code, const u8* data,
                        u32 length, KS_buffer* buffer) {
    const u32 total = length + (code != nullptr ? 1 : 0);
    // C541_BuildMSG's answer describes the queue before the call, so it cannot tell a success for
    // certain. A tail that differs from this one shows that a message was added.
    C541_MSG* before = tail_of(pstC541, channel);
    C541_BuildMSG(pstC541, channel, total);
    C541_MSG* message = tail_of(pstC541, channel);
    if (message == nullptr || message == before) {
        return 0;
    }
    u8* at = message->data;
    if (code != nullptr) {
        *at++ = *code;
    }
    std::memcpy(at, data, length);
    message->write = message->data + total;
    message->buffer = buffer;
    // Marked complete last, because C541_CopyMsgDataToL1 may take the message from then on.
    message->state = C541_MSG_COMPLETE;
    return 1;
}

// Takes complete messages from the head and stops at the first unfinished one, so a later complete
// message waits and the order is kept. The bytes are copied before the dequeue, which frees them.
void C541_CopyMsgDataToL1(C541_Context* pstC541, u8 channel) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&pstC541->queue_lock, &irql);
        C541_MSG* head = pstC541->queue[channel].head;
        const bool complete = head != nullptr && head->state == C541_MSG_COMPLETE;
        KeReleaseSpinLock(&pstC541->queue_lock, irql);
        if (!complete) {
            return;
        }
        c541_doubles::delivered[channel].emplace_back(head->data, head->data + head->length);
        C541_DequeueMSG(pstC541, channel);
    }
}

void C541_DecodeDOUTMsg(C541_Context*, u8, u8* packet, u32* length, KS_buffer** buffer) {
    packet[0] = C541_D_OUT_IDLE;
    *length = 1;
    *buffer = nullptr;
}

u8 C541_DecodeDINMsg(C541_Context*, u8, const u8* packet, u32 length, USBD_STATUS) {
    c541_doubles::d_in_packets.emplace_back(packet, packet + length);
    return 1;
}

void C541_PhysInit(C541_Context*) {}

u8 C541_D_Command(C541_Context*, u8, uintptr_t) {
    return 1;
}

// The data is copied into the message, yet the buffer stays attached and returns to layer 1 only
// when the message is freed.
u8 C541_B_Command(C541_Context* pstC541, u8 channel, KS_buffer* buffer) {
    return C541_CopyL1DataToMsg(pstC541, channel, nullptr, buffer->data, buffer->length, buffer);
}

} // namespace isdnorva
