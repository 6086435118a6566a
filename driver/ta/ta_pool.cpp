/* The terminal adapter's two fixed pools and the lists built on them.

   Every buffer is carved out of the context at creation: 64 small (512
   bytes) and 28 large (2560 bytes). A buffer is handed around by its data
   address; the TA_Buffer header in front of it names the free list it
   returns to. Every list is an interlocked list with its own spin lock, so
   buffers are taken and returned on any thread, in deferred procedure calls
   and in I/O completion routines. */
#include "orvata.h"

#include <cstring>

namespace isdnorva {

// The header lies directly in front of the data, so only the exact address handed out by GetPool
// works here. A pointer moved into the message would yield a header made of message bytes. Null is
// not tested; callers do that first.
TA_Buffer* TA_Header(u8* data) {
    return reinterpret_cast<TA_Buffer*>(data - sizeof(TA_Buffer));
}

u16 GetSize(const u8* data) {
    if (data == nullptr) {
        return 0;
    }
    return reinterpret_cast<const TA_Buffer*>(data - sizeof(TA_Buffer))->size;
}

// The length is the number of bytes in use, set when the buffer is queued or by SetLen; GetSize
// gives the capacity of the buffer instead.
u16 GetLen(const u8* data) {
    if (data == nullptr) {
        return 0;
    }
    return reinterpret_cast<const TA_Buffer*>(data - sizeof(TA_Buffer))->length;
}

void SetLen(u8* data, u16 length) {
    if (data != nullptr) {
        TA_Header(data)->length = length;
    }
}

u8* GetPool(ORVATA_Context*, TA_Pool* list, u8 from_head) {
    if (list == nullptr) {
        return nullptr;
    }
    PLIST_ENTRY entry;
    if (from_head) {
        entry = ExInterlockedRemoveHeadList(&list->head, &list->lock);
    } else {
        // The tail is taken under the same lock that the interlocked calls use. RemoveTailList on
        // an empty list would hand back the list head itself as if it were a buffer, hence the
        // test for empty first.
        KIRQL irql;
        KeAcquireSpinLock(&list->lock, &irql);
        entry = nullptr;
        if (!IsListEmpty(&list->head)) {
            entry = RemoveTailList(&list->head);
        }
        KeReleaseSpinLock(&list->lock, irql);
    }
    if (entry == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<u8*>(CONTAINING_RECORD(entry, TA_Buffer, link)) + sizeof(TA_Buffer);
}

void PutPool(ORVATA_Context*, TA_Pool* list, u8* data, u8 at_head) {
    if (list == nullptr || data == nullptr) {
        return;
    }
    TA_Buffer* header = TA_Header(data);
    if (at_head) {
        ExInterlockedInsertHeadList(&list->head, &header->link, &list->lock);
    } else {
        ExInterlockedInsertTailList(&list->head, &header->link, &list->lock);
    }
}

// A small request falls back to a large buffer when the small pool is empty, but a large one has
// no fallback: 600 bytes can only come from the large pool, and 2561 bytes always give null. The
// caller owns the buffer until it returns or queues it.
u8* AllocData(ORVATA_Context* context, u32 size) {
    u8* data = nullptr;
    if (size <= TA_SMALL_SIZE) {
        data = GetPool(context, &context->small_pool, 1);
    }
    if (data == nullptr && size <= TA_LARGE_SIZE) {
        data = GetPool(context, &context->large_pool, 1);
    }
    if (data != nullptr) {
        // Only the header is reset. The data still holds what the previous user left there.
        TA_Header(data)->length = 0;
        TA_Header(data)->kind = TA_TEXT;
    }
    return data;
}

void ReturnPool(ORVATA_Context* context, u8* data) {
    if (data == nullptr) {
        return;
    }
    // The buffer goes back to the tail while AllocData takes from the head, so a freed buffer is
    // reused as late as possible.
    PutPool(context, TA_Header(data)->pool, data, 0);
}

// A list may mix small and large buffers, since each one finds its own pool through its header.
// Never pass a free pool itself: its buffers would come straight back and the loop would not end.
// The held_count is not adjusted here.
void TA_FlushList(ORVATA_Context* context, TA_Pool* list) {
    for (u8* data = GetPool(context, list, 1); data != nullptr; data = GetPool(context, list, 1)) {
        ReturnPool(context, data);
    }
}

u32 TA_FreeBuffers(ORVATA_Context* context) {
    u32 count = 0;
    for (TA_Pool* pool : {&context->small_pool, &context->large_pool}) {
        // Each pool is counted under its own lock, one after the other, so the sum is not a
        // snapshot of a single moment.
        SpinLockGuard guard(&pool->lock);
        for (PLIST_ENTRY entry = pool->head.Flink; entry != &pool->head; entry = entry->Flink) {
            count++;
        }
    }
    return count;
}

static void InitList(TA_Pool* list) {
    InitializeListHead(&list->head);
    KeInitializeSpinLock(&list->lock);
}

void TA_InitPools(ORVATA_Context* context) {
    InitList(&context->small_pool);
    InitList(&context->large_pool);
    InitList(&context->held);
    InitList(&context->transmit);
    InitList(&context->rx.queue);
    for (TA_SmallBuffer& buffer : context->small) {
        // The pool must be set before ReturnPool, which reads it to find the list. A second run on
        // a context in use would link buffers that are still queued or owned elsewhere.
        buffer.header.pool = &context->small_pool;
        buffer.header.size = TA_SMALL_SIZE;
        ReturnPool(context, buffer.data);
    }
    for (TA_LargeBuffer& buffer : context->large) {
        buffer.header.pool = &context->large_pool;
        buffer.header.size = TA_LARGE_SIZE;
        ReturnPool(context, buffer.data);
    }
}

namespace {

struct MapSearch {
    u16 adapter_id;
};

/* SetMappedID's walk: the User that already carries the adapter's id, or
   the first analog-port application still known by its own id. */
BOOLEAN map_visit(User* user, void* argument) {
    const u16 adapter_id = static_cast<MapSearch*>(argument)->adapter_id;
    if (user->mapped_applid == adapter_id) {
        return TRUE;
    }
    if (user->mapped_applid == user->applid && user->mark != 0) {
        user->mapped_applid = adapter_id;
        return TRUE;
    }
    return FALSE;
}

} // namespace

void SetMappedID(ORVATA_Context* context, u16 adapter_id) {
    MapSearch search{adapter_id};
    if (WalkUsers(context->card, map_visit, &search)) {
        return;
    }
    AddMappedUser(context->card, context->next_pseudo_id, adapter_id, 1, 0, 0);
    // The made-up application ids run from 0xFFF0 to 0xFFFF and then start again, and one is used
    // up only when no existing user took the adapter's id.
    context->next_pseudo_id =
        context->next_pseudo_id == 0xFFFF ? 0xFFF0 : static_cast<u16>(context->next_pseudo_id + 1);
}

/* The channel map has an entry for PLCI 1 to 7 (bits 8-15 of the address);
   another PLCI has no entry. */
void SetChannelMap(ORVATA_Context* context, u32 address, u8 channel) {
    const u32 plci = (address >> 8) & 0xFF;
    // An address of 0x0302 gives PLCI 3 and so entry 2. The sizeof equals the number of entries
    // only while an entry is one byte.
    if (plci >= 1 && plci <= sizeof context->channel_map) {
        context->channel_map[plci - 1] = channel;
    }
}

u8 GetChannelMap(ORVATA_Context* context, u32 address) {
    const u32 plci = (address >> 8) & 0xFF;
    if (plci >= 1 && plci <= sizeof context->channel_map) {
        return context->channel_map[plci - 1];
    }
    return 0;
}

// Each channel has two bits: with channel_state 0x14, channels 1 and 2 both read 1, the value
// ORVATA_Call_Present looks for.
u8 GetChanSts(ORVATA_Context* context, u8 channel) {
    if (channel > 2) {
        return 0;
    }
    return static_cast<u8>((context->card->channel_state >> (2 * channel)) & 3);
}

// The ops table must be filled before this call, because the timeout routines are copied into the
// DPCs here and a later change would not reach them. It must also finish before the worker thread
// starts, which uses these events, locks and lists.
void TA_InitContext(ORVATA_Context* context, Card* card) {
    context->card = card;
    context->next_pseudo_id = 0xFFF0;
    context->credits = 7;
    KeInitializeTimer(&context->state_timer);
    KeInitializeDpc(&context->state_dpc, context->ops.DevState_Timeout, context);
    KeInitializeTimer(&context->tx_timer);
    KeInitializeDpc(&context->tx_dpc, context->ops.Tx_Timeout, context);
    KeInitializeTimer(&context->rx_timer);
    KeInitializeDpc(&context->rx_dpc, context->ops.Rx_Timeout, context);
    for (KEVENT& event : context->event) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    KeInitializeSpinLock(&context->queue_lock);
    KeInitializeSpinLock(&context->event_lock);
    TA_InitPools(context);
    TA_InitResponses(context);
    TA_ResetReceiver(context);
}

// PC_ONLINE1 does not count, so a CONNECT_REQ that ORVATA_PutMsg accepts in that state is held
// rather than transmitted.
u8 TA_OnlineState(u8 state) {
    return state == PC_ONLINE2 || state == PC_ONLINE0 || state == PC_ONLINE;
}

namespace {

NTSTATUS queue(ORVATA_Context* context, u8* data, u16 length, u8 kind);

} // namespace

// Length 0 marks a CAPI message, whose length is read from its first two bytes; text must
// therefore have a length above 0. The buffer is given away whatever the result, and the caller
// must not touch it afterwards.
NTSTATUS WriteDevice(ORVATA_Context* context, u8* data, u16 length) {
    return queue(context, data, length, length == 0 ? TA_CAPI : TA_TEXT);
}

NTSTATUS TA_WriteFirmware(ORVATA_Context* context, u8* data, u16 length) {
    return queue(context, data, length, TA_FIRMWARE);
}

namespace {

NTSTATUS queue(ORVATA_Context* context, u8* data, u16 length, u8 kind) {
    TA_Buffer* header = TA_Header(data);
    if (kind == TA_CAPI) {
        u16 size = static_cast<u16>(data[0] | data[1] << 8);
        // The length field comes from the message, so it is cut to the buffer's capacity: a claim
        // of 3000 in a 2560-byte buffer becomes 2560.
        if (size > header->size) {
            size = header->size;
        }
        const u16 applid = static_cast<u16>(data[2] | data[3] << 8);
        u16 mapped = 0;
        if (!FindUserId(context->card, applid, BY_APPLID, &mapped)) {
            mapped = 0;
        }
        // The id is replaced before queuing, so a held message keeps the mapping that was valid
        // when it was written.
        data[2] = static_cast<u8>(mapped);
        data[3] = static_cast<u8>(mapped >> 8);
        header->kind = TA_CAPI;
        header->length = size;
    } else {
        header->kind = kind;
        header->length = length;
    }
    u8 trigger = 0;
    u8 refused = 0;
    u8 dropped = 0;
    {
        // The queue lock is taken first and the list's own lock inside it; the opposite order
        // elsewhere could deadlock.
        SpinLockGuard guard(&context->queue_lock);
        const u8 online = TA_OnlineState(context->state);
        // CAPI messages wait in the held list until the adapter is online, up to TA_HELD_MAX. Text
        // and firmware go the other way: transmitted while offline, discarded once online.
        if (header->kind == TA_CAPI && !online) {
            if (context->held_count >= TA_HELD_MAX) {
                refused = 1;
            } else {
                context->held_count++;
                ExInterlockedInsertTailList(&context->held.head, &header->link,
                                            &context->held.lock);
            }
        } else if (header->kind != TA_CAPI && online) {
            dropped = 1;
        } else {
            ExInterlockedInsertTailList(&context->transmit.head, &header->link,
                                        &context->transmit.lock);
            trigger = 1;
        }
    }
    if (refused || dropped) {
        ReturnPool(context, data);
        // A full held list is reported to the caller, while discarded text counts as success.
        return refused ? STATUS_NO_MEMORY : STATUS_SUCCESS;
    }
    if (trigger && context->tx_current == nullptr && context->ops.TriggerEvent != nullptr) {
        context->ops.TriggerEvent(context);
    }
    return STATUS_SUCCESS;
}

} // namespace

// Unlike queue, this checks no state, maps no id and does not cut the length, so the message must
// already carry the adapter's id and a length that fits its buffer.
void TA_QueueTransmit(ORVATA_Context* context, u8* data) {
    TA_Buffer* header = TA_Header(data);
    header->kind = TA_CAPI;
    header->length = static_cast<u16>(data[0] | data[1] << 8);
    {
        SpinLockGuard guard(&context->queue_lock);
        ExInterlockedInsertTailList(&context->transmit.head, &header->link,
                                    &context->transmit.lock);
    }
    if (context->tx_current == nullptr && context->ops.TriggerEvent != nullptr) {
        context->ops.TriggerEvent(context);
    }
}

// The text is copied, so the caller keeps its own. Without a free buffer the command is silently
// lost.
void AT_Write(ORVATA_Context* context, const char* text, u16 length) {
    u8* data = AllocData(context, length);
    if (data == nullptr) {
        return;
    }
    std::memcpy(data, text, length);
    WriteDevice(context, data, length);
}

} // namespace isdnorva
