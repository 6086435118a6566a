/* The D-channel messages of the passive USB adapter and the message queues
   of its seven stream channels.

   Every packet of the D pipes carries one small message: out, a command,
   one segment of a D frame or the idle byte; in, one segment of a piece of
   a received D frame, a layer-1 indication, a state or a counter. Frames
   go out in segments of at most 8 bytes (segment 0 announces the length in
   one byte, 0 standing for 256); received frames come in pieces of at most
   40 bytes (end byte, status byte, frame bytes), each piece in segments.

   Each stream channel has a queue of C541_MSG. Every change of a queue's
   head, tail, count, byte total or high-water flag, and every access to a
   message that is still queued, happens under queue_lock; messages are
   unlinked under the lock and freed after it, and a message's layer-1
   buffer is handed back only after it left its queue. Message buffers come
   from one lookaside pool per kind; B-out messages from the non-paged
   pool.

   Layer 1's receive slots, hand-off ring and event bits are reached under
   the adapter's layer-1 lock (it stands in for the interrupt lock, which
   this adapter does not have); the order is layer-1 lock, then queue
   lock. */
#include "c541.h"

#include "l1core.h"
#include "stack_entry.h"

#include <cstring>

namespace isdnorva {

namespace {

enum : ULONG {
    MSG_TAG = 0x4867734D,   /* 'MsgH' */
    D_IN_TAG = 0x486E6944,  /* 'DinH' */
    D_OUT_TAG = 0x48756F44, /* 'DouH' */
    B_IN_TAG = 0x486E6942,  /* 'BinH' */
    RAW_TAG = 0x48776152,   /* 'RawH' */
    B_OUT_TAG = 0x206D6457, /* 'Wdm ' */
};

enum : USHORT {
    MSG_DEPTH = 400,
    D_IN_DEPTH = 50,
    D_OUT_DEPTH = 20,
    B_IN_DEPTH = 5,
    RAW_DEPTH = 100,
};

enum : u8 {
    ERR_COUNT_0 = 0,
    ERR_COUNT_2 = 2,
    ERR_COUNT_3 = 3,
    D_STATUS_MASK = 0x70,
    D_STATUS_GOOD = 0x20,
    D_STATUS_BIT6 = 0x40,
    D_STATUS_BIT4 = 0x10,
    IND_IGNORED = 0xFF,
    L1_STATE_LIMIT = 9,
};

/* The layer-1 channel (0 D, 1 B1, 2 B2) of a stream channel. */
u8 isdn_channel(u8 channel) {
    static const u8 kIsdn[C541_STREAM_CHANNELS] = {1, 1, 0, 0, 2, 2};
    return channel < C541_STREAM_CHANNELS ? kIsdn[channel] : 0;
}

chan_block* block_of(C541_Context* pstC541, u8 channel) {
    return &pstC541->context->chan_block[isdn_channel(channel)];
}

bool is_b_out(u8 channel) {
    return channel == C541_CH_B1_OUT || channel == C541_CH_B2_OUT;
}

/* The pool of a channel's message buffers, or none for the B-out channels
   (non-paged pool); *entry is the pool's entry size. */
PNPAGED_LOOKASIDE_LIST buffer_pool(C541_Context* pstC541, u8 channel, u32* entry) {
    switch (channel) {
    case C541_CH_B1_IN:
    case C541_CH_B2_IN:
        *entry = C541_B_IN_ENTRY;
        return &pstC541->b_in_pool;
    case C541_CH_D_IN:
        *entry = C541_D_IN_ENTRY;
        return &pstC541->d_in_pool;
    case C541_CH_D_OUT:
        *entry = C541_D_OUT_ENTRY;
        return &pstC541->d_out_pool;
    case C541_CH_RAW:
        *entry = C541_RAW_ENTRY;
        return &pstC541->raw_pool;
    default:
        *entry = 0xFFFF;
        return nullptr;
    }
}

/* A message with a buffer of `capacity` bytes of the channel's kind, not
   queued; none when the capacity is too large for the kind or memory is
   missing. */
C541_MSG* new_message(C541_Context* pstC541, u8 channel, u32 capacity) {
    if (channel >= C541_QUEUES) {
        return nullptr;
    }
    u32 entry = 0;
    PNPAGED_LOOKASIDE_LIST pool = buffer_pool(pstC541, channel, &entry);
    if (capacity > entry) {
        return nullptr;
    }
    auto* message = static_cast<C541_MSG*>(ExAllocateFromNPagedLookasideList(&pstC541->msg_pool));
    if (message == nullptr) {
        return nullptr;
    }
    u8* data = pool != nullptr ? static_cast<u8*>(ExAllocateFromNPagedLookasideList(pool))
                               : static_cast<u8*>(ExAllocatePoolWithTag(
                                     NonPagedPool, capacity != 0 ? capacity : 1, B_OUT_TAG));
    if (data == nullptr) {
        ExFreeToNPagedLookasideList(&pstC541->msg_pool, message);
        return nullptr;
    }
    RtlZeroMemory(message, sizeof *message);
    message->data = message->write = message->read = data;
    message->length = static_cast<u16>(capacity);
    message->state = C541_MSG_FILLING;
    return message;
}

/* Frees a message that left its queue, handing its layer-1 buffer back
   first. */
void free_message(C541_Context* pstC541, u8 channel, C541_MSG* message) {
    if (KS_buffer* buffer = message->buffer) {
        message->buffer = nullptr;
        PutTaskH(buffer->dpc_routine != nullptr ? buffer->dpc_routine : L1_routine, buffer,
                 L1_TASK_BOOST, 1);
    }
    u32 entry = 0;
    if (PNPAGED_LOOKASIDE_LIST pool = buffer_pool(pstC541, channel, &entry)) {
        ExFreeToNPagedLookasideList(pool, message->data);
    } else {
        ExFreePoolWithTag(message->data, B_OUT_TAG);
    }
    ExFreeToNPagedLookasideList(&pstC541->msg_pool, message);
}

void free_chain(C541_Context* pstC541, u8 channel, C541_MSG* message) {
    while (message != nullptr) {
        C541_MSG* next = message->next;
        free_message(pstC541, channel, message);
        message = next;
    }
}

/* ---- under queue_lock */

u8 status_locked(C541_Context* pstC541, u8 channel) {
    C541_Queue& queue = pstC541->queue[channel];
    switch (channel) {
    case C541_CH_B1_IN:
    case C541_CH_B2_IN:
        if (queue.count >= C541_IN_QUEUE_LIMIT) {
            return C541_QUEUE_REFUSED;
        }
        return queue.count != 0 ? C541_QUEUE_SOME : C541_QUEUE_EMPTY;
    case C541_CH_B1_OUT:
    case C541_CH_B2_OUT:
        if (queue.byte_total > C541_B_QUEUE_LIMIT) {
            return C541_QUEUE_FULL;
        }
        if (queue.high_water != 0) {
            if (queue.byte_total >= C541_B_LOW_WATER) {
                return C541_QUEUE_EMPTY;
            }
            queue.high_water = 0;
            return C541_QUEUE_ROOM;
        }
        if (queue.byte_total < C541_B_HIGH_WATER) {
            return C541_QUEUE_ROOM;
        }
        queue.high_water = 1;
        return C541_QUEUE_EMPTY;
    case C541_CH_D_IN:
        return queue.count != 0 ? C541_QUEUE_SOME : C541_QUEUE_EMPTY;
    default:
        return C541_QUEUE_EMPTY;
    }
}

/* Unlinks the head message; the next head. */
C541_MSG* unlink_head_locked(C541_Queue& queue, C541_MSG** removed) {
    C541_MSG* head = queue.head;
    *removed = head;
    if (head == nullptr) {
        return nullptr;
    }
    queue.head = head->next;
    if (queue.head == nullptr) {
        queue.tail = nullptr;
    }
    head->next = nullptr;
    if (queue.count != 0) {
        --queue.count;
    }
    return queue.head;
}

C541_MSG* unlink_tail_locked(C541_Queue& queue) {
    C541_MSG* tail = queue.tail;
    if (tail == nullptr) {
        return nullptr;
    }
    C541_MSG* before = nullptr;
    for (C541_MSG* at = queue.head; at != nullptr && at != tail; at = at->next) {
        before = at;
    }
    if (before == nullptr) {
        queue.head = nullptr;
    } else {
        before->next = nullptr;
    }
    queue.tail = before;
    if (queue.count != 0) {
        --queue.count;
    }
    return tail;
}

/* Holds one of the adapter's spin locks for a scope. */
struct Held {
    explicit Held(PKSPIN_LOCK held) : lock(held) { KeAcquireSpinLock(lock, &irql); }
    ~Held() { KeReleaseSpinLock(lock, irql); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    PKSPIN_LOCK lock;
    KIRQL irql = PASSIVE_LEVEL;
};

struct QueueLock : Held {
    explicit QueueLock(C541_Context* pstC541) : Held(&pstC541->queue_lock) {}
};

struct L1Lock : Held {
    explicit L1Lock(C541_Context* pstC541) : Held(&pstC541->l1_lock) {}
};

/* Under the layer-1 lock; the deferred procedure call brings the event bit
   to the worker thread. */
void count_error(C541_Context* pstC541, u8 kind, u8 channel, u8* flag) {
    L1_Count_Error(pstC541->context, kind, channel);
    *flag = 1;
}

/* Encodes a B frame with the channel's HDLC transmitter into `out`; the
   encoded length, or 0 when the encoder is missing or the frame did not
   fit (the transmitter is then reset, so no half frame stays behind). */
u32 hdlc_encode(HDLC_Channel* hdlc, const u8* data, u32 length, u8* out, u32 capacity) {
    u32 taken = 0;
    u32 written = 0;
    u8 flags = HDLC_FRAME_START | HDLC_FRAME_END;
    for (;;) {
        u16 count = static_cast<u16>(length - taken);
        const u8 put = HDLC_Put_Tx_Bytes(hdlc, data + taken, &count, flags);
        if (put == HDLC_NOT_OPEN || put == HDLC_NO_CHANNEL_RECORD) {
            return 0;
        }
        flags = HDLC_FRAME_END;
        taken += count;
        u8 got = HDLC_OK;
        while (got == HDLC_OK) {
            u16 room = static_cast<u16>(capacity - written);
            if (room == 0) {
                HDLC_Tx_Reset(hdlc);
                return 0;
            }
            u8* encoded = nullptr;
            got = HDLC_Get_Tx_Bytes(hdlc, &encoded, &room);
            if (got != HDLC_OK && got != HDLC_FULL) {
                break;
            }
            std::memcpy(out + written, encoded, room);
            written += room;
        }
        if (put == HDLC_OK) {
            return written;
        }
        if (count == 0 && got != HDLC_FULL) {
            /* The encoder took nothing and handed nothing out. */
            HDLC_Tx_Reset(hdlc);
            return 0;
        }
    }
}

} // namespace

/* ---------------------------------------------------------------- pools and queues */

NTSTATUS C541_InitQueues(C541_Context* pstC541) {
    ExInitializeNPagedLookasideList(&pstC541->msg_pool, nullptr, nullptr, 0, sizeof(C541_MSG),
                                    MSG_TAG, MSG_DEPTH);
    ExInitializeNPagedLookasideList(&pstC541->d_in_pool, nullptr, nullptr, 0, C541_D_IN_ENTRY,
                                    D_IN_TAG, D_IN_DEPTH);
    ExInitializeNPagedLookasideList(&pstC541->d_out_pool, nullptr, nullptr, 0, C541_D_OUT_ENTRY,
                                    D_OUT_TAG, D_OUT_DEPTH);
    ExInitializeNPagedLookasideList(&pstC541->b_in_pool, nullptr, nullptr, 0, C541_B_IN_ENTRY,
                                    B_IN_TAG, B_IN_DEPTH);
    ExInitializeNPagedLookasideList(&pstC541->raw_pool, nullptr, nullptr, 0, C541_RAW_ENTRY,
                                    RAW_TAG, RAW_DEPTH);
    KeInitializeSpinLock(&pstC541->queue_lock);
    KeInitializeSpinLock(&pstC541->l1_lock);
    for (C541_Queue& queue : pstC541->queue) {
        queue = C541_Queue{};
    }
    pstC541->d_frame_in_flight = 0;
    return STATUS_SUCCESS;
}

void C541_FreeQueues(C541_Context* pstC541) {
    for (u8 channel = 0; channel < C541_QUEUES; ++channel) {
        C541_Clear_Channel(pstC541, channel);
    }
    ExDeleteNPagedLookasideList(&pstC541->raw_pool);
    ExDeleteNPagedLookasideList(&pstC541->b_in_pool);
    ExDeleteNPagedLookasideList(&pstC541->d_out_pool);
    ExDeleteNPagedLookasideList(&pstC541->d_in_pool);
    ExDeleteNPagedLookasideList(&pstC541->msg_pool);
}

u8 C541_CheckQueueStatus(C541_Context* pstC541, u8 channel) {
    if (channel >= C541_QUEUES) {
        return C541_QUEUE_EMPTY;
    }
    QueueLock lock(pstC541);
    return status_locked(pstC541, channel);
}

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

u8 C541_BuildMSG(C541_Context* pstC541, u8 channel, u32 length) {
    C541_MSG* message = new_message(pstC541, channel, length);
    if (message == nullptr) {
        return C541_QUEUE_REFUSED;
    }
    u8 status;
    {
        QueueLock lock(pstC541);
        status = status_locked(pstC541, channel);
        /* A queue that answers "refused" takes nothing, so 128 always
           means that nothing was queued. */
        if (status != C541_QUEUE_REFUSED) {
            C541_QueueMSG(&pstC541->queue[channel], message);
            return status;
        }
    }
    free_message(pstC541, channel, message);
    return C541_QUEUE_REFUSED;
}

C541_MSG* C541_DequeueMSG(C541_Context* pstC541, u8 channel) {
    if (channel >= C541_QUEUES) {
        return nullptr;
    }
    C541_MSG* removed = nullptr;
    C541_MSG* next;
    {
        QueueLock lock(pstC541);
        next = unlink_head_locked(pstC541->queue[channel], &removed);
    }
    if (removed != nullptr) {
        free_message(pstC541, channel, removed);
    }
    return next;
}

u8 C541_DequeueMSG_EOL(C541_Context* pstC541, u8 channel) {
    if (channel >= C541_QUEUES) {
        return 0;
    }
    C541_MSG* removed;
    {
        QueueLock lock(pstC541);
        removed = unlink_tail_locked(pstC541->queue[channel]);
    }
    if (removed != nullptr) {
        free_message(pstC541, channel, removed);
    }
    return 0;
}

NTSTATUS C541_Clear_Channel(C541_Context* pstC541, u8 channel) {
    if (channel >= C541_QUEUES) {
        return STATUS_SUCCESS;
    }
    C541_MSG* chain;
    {
        QueueLock lock(pstC541);
        C541_Queue& queue = pstC541->queue[channel];
        chain = queue.head;
        queue = C541_Queue{};
    }
    free_chain(pstC541, channel, chain);
    return STATUS_SUCCESS;
}

/* ---------------------------------------------------------------- outgoing messages */

u8 C541_CopyL1DataToMsg(C541_Context* pstC541, u8 channel, const u8* code, const u8* data,
                        u32 length, KS_buffer* buffer) {
    if (channel != C541_CH_D_OUT && !is_b_out(channel)) {
        return 0;
    }
    const chan_block* block = block_of(pstC541, channel);
    const bool hdlc = is_b_out(channel) && block->b_mode == B_MODE_HDLC;
    const u32 prefix = channel == C541_CH_D_OUT && code != nullptr ? 1 : 0;
    const u32 capacity = hdlc ? length * 5 / 4 + 10 : length + prefix;
    C541_MSG* message = new_message(pstC541, channel, capacity);
    if (message == nullptr) {
        return 0;
    }
    if (hdlc) {
        message->length = static_cast<u16>(
            hdlc_encode(pstC541->stream[channel].hdlc, data, length, message->data, capacity));
        if (message->length == 0) {
            free_message(pstC541, channel, message);
            return 0;
        }
    } else {
        if (prefix != 0) {
            message->data[0] = *code;
        }
        if (length != 0) {
            std::memcpy(message->data + prefix, data, length);
        }
        message->length = static_cast<u16>(length);
    }
    message->write = message->data + prefix + message->length;
    if (buffer != nullptr) {
        buffer->task_event = L1_TX_DONE;
        buffer->dpc_routine = L1_routine;
        message->buffer = buffer;
    }
    /* Complete before it is seen: the consumers take complete messages
       only, and nothing of it changes once it is queued. */
    message->state = C541_MSG_COMPLETE;
    QueueLock lock(pstC541);
    C541_QueueMSG(&pstC541->queue[channel], message);
    return 1;
}

u8 C541_D_Command(C541_Context* pstC541, u8 code, uintptr_t argument) {
    switch (code) {
    case C541_D_OUT_L1_START:
    case C541_D_OUT_L1_START_ALT:
        return C541_CopyL1DataToMsg(pstC541, C541_CH_D_OUT, &code, nullptr, 0, nullptr);
    case C541_D_OUT_SEGMENT: {
        auto* frame = reinterpret_cast<KS_buffer*>(argument);
        /* The segment-0 length byte announces 1 to 256 bytes: a longer
           frame is refused rather than sent cut. */
        if (frame == nullptr || frame->length == 0 || frame->length > C541_D_FRAME_MAX) {
            return 0;
        }
        return C541_CopyL1DataToMsg(pstC541, C541_CH_D_OUT, &code, frame->data, frame->length,
                                    frame);
    }
    case C541_D_OUT_COMMAND: {
        const u8 parameter = static_cast<u8>(argument);
        return C541_CopyL1DataToMsg(pstC541, C541_CH_D_OUT, &code, &parameter, 1, nullptr);
    }
    default:
        return 1;
    }
}

u8 C541_B_Command(C541_Context* pstC541, u8 channel, KS_buffer* buffer) {
    if (!is_b_out(channel) || buffer == nullptr) {
        return 0;
    }
    {
        QueueLock lock(pstC541);
        if (pstC541->queue[channel].byte_total > C541_B_QUEUE_LIMIT) {
            return 0;
        }
    }
    return C541_CopyL1DataToMsg(pstC541, channel, nullptr, buffer->data, buffer->length, buffer);
}

void C541_DecodeDOUTMsg(C541_Context* pstC541, u8 channel, u8* packet, u32* length,
                        KS_buffer** buffer) {
    *buffer = nullptr;
    *length = 1;
    packet[0] = C541_D_OUT_IDLE;
    if (channel != C541_CH_D_OUT) {
        return;
    }
    C541_MSG* done = nullptr;
    {
        QueueLock lock(pstC541);
        C541_Queue& queue = pstC541->queue[channel];
        C541_MSG* head = queue.head;
        if (head == nullptr ||
            (head->state != C541_MSG_COMPLETE && head->state != C541_MSG_IN_PROGRESS)) {
            return;
        }
        const u32 frame =
            head->length < u32{C541_D_FRAME_MAX} ? head->length : u32{C541_D_FRAME_MAX};
        const u8 code = head->data[0];
        switch (code) {
        case C541_D_OUT_L1_START:
        case C541_D_OUT_L1_START_ALT:
            packet[0] = code;
            break;
        case C541_D_OUT_COMMAND:
            packet[0] = code;
            packet[1] = frame != 0 ? head->data[1] : 0;
            *length = 2;
            break;
        case C541_D_OUT_SEGMENT: {
            u32 at = 0;
            if (head->count == 0) {
                if (pstC541->d_frame_in_flight != 0) {
                    return; /* waits behind the frame the adapter still sends */
                }
                head->segment = 0;
                head->count = 1;
                head->state = C541_MSG_IN_PROGRESS;
                packet[0] = code;
                packet[1] = 0;
                packet[2] = static_cast<u8>(frame);
                at = 3;
            } else {
                ++head->segment;
                packet[0] = code;
                packet[1] = head->segment;
                at = 2;
            }
            /* Frame bytes are data[1] to data[frame]; count is the next. */
            while (at < C541_D_PACKET && head->count <= frame) {
                packet[at++] = head->data[head->count++];
            }
            *length = at;
            if (head->count <= frame) {
                return;
            }
            head->state = C541_MSG_SENT;
            pstC541->d_frame_in_flight = 1;
            *buffer = head->buffer;
            head->buffer = nullptr;
            break;
        }
        default:
            *length = 0;
            break;
        }
        unlink_head_locked(queue, &done);
    }
    free_message(pstC541, channel, done);
}

/* ---------------------------------------------------------------- incoming messages */

namespace {

/* One segment of a received D piece (code 0x83), under queue_lock. */
u8 d_segment_locked(C541_Context* pstC541, C541_MSG* fresh, const u8* message, u32 count) {
    C541_Queue& queue = pstC541->queue[C541_CH_D_IN];
    C541_MSG* tail = queue.tail;
    const u8 segment = message[1];
    const u8* data;
    u32 n;
    if (segment == 0) {
        if (fresh == nullptr) {
            return 0;
        }
        C541_QueueMSG(&queue, fresh);
        fresh->expected_length = fresh->length;
        fresh->state = C541_MSG_IN_PROGRESS;
        data = message + 3;
        n = count - 3;
        tail = fresh;
    } else {
        if (tail == nullptr || tail->data == nullptr || tail->state != C541_MSG_IN_PROGRESS) {
            return 0;
        }
        if (segment != static_cast<u8>(tail->segment + 1)) {
            return 2; /* the piece is abandoned */
        }
        tail->segment = segment;
        data = message + 2;
        n = count - 2;
    }
    const u32 room = static_cast<u32>(tail->expected_length - tail->count);
    const u32 take = n < room ? n : room;
    std::memcpy(tail->write, data, take);
    tail->write += take;
    tail->count = static_cast<u16>(tail->count + take);
    if (tail->count == tail->expected_length) {
        tail->length = tail->count;
        tail->state = C541_MSG_COMPLETE;
    }
    return 1;
}

u8 d_segment(C541_Context* pstC541, const u8* message, u32 count) {
    if (count < 3) {
        return 0;
    }
    const bool start = message[1] == 0;
    C541_MSG* fresh = nullptr;
    if (start && message[2] >= C541_D_PIECE_MIN) {
        /* A length above the D-in entry size finds no message: the piece
           is dropped whole, its later segments find nothing in progress. */
        fresh = new_message(pstC541, C541_CH_D_IN, message[2]);
    }
    C541_MSG* abandoned = nullptr;
    u8 result = 0;
    {
        QueueLock lock(pstC541);
        C541_Queue& queue = pstC541->queue[C541_CH_D_IN];
        if (start) {
            /* Every segment 0 begins a new piece: one in progress lost its
               last segment and is abandoned. */
            if (queue.tail != nullptr && queue.tail->state == C541_MSG_IN_PROGRESS) {
                abandoned = unlink_tail_locked(queue);
            }
            if (fresh != nullptr) {
                result = d_segment_locked(pstC541, fresh, message, count);
            }
        } else if ((result = d_segment_locked(pstC541, nullptr, message, count)) == 2) {
            abandoned = unlink_tail_locked(queue);
            result = 0;
        }
    }
    if (abandoned != nullptr) {
        free_message(pstC541, C541_CH_D_IN, abandoned);
    }
    return result;
}

void d_indication(C541_Context* pstC541, u8 indication) {
    ORVA100_Context* context = pstC541->context;
    chan_block* d = &context->chan_block[0];
    const u8 bits = static_cast<u8>((indication >> 2) & 0x0F);
    u8 flag = 0;
    L1Lock lock(pstC541);
    switch (bits) {
    case 0x0:
    case 0xF:
        d->active = 0;
        PhPrimitive(d, L1_DEACTIVATE_IND, &flag);
        Reset_Tx_Buffer(context, 0, &flag);
        break;
    case 0xC:
    case 0xD:
        Reset_Tx_Buffer(context, 0, &flag);
        context->l1_events_isr |= bits == 0xC ? u32{L1_BIT_INFO4_P8} : u32{L1_BIT_INFO4_P10};
        d->active = 1;
        PhPrimitive(d, L1_ACTIVATE_IND, &flag);
        break;
    default:
        return;
    }
    Request_Dpc(context, flag);
}

} // namespace

u8 C541_DecodeDINMsg(C541_Context* pstC541, u8 channel, const u8* packet, u32 length,
                     USBD_STATUS status) {
    if (channel != C541_CH_D_IN || !USBD_SUCCESS(status) || packet == nullptr || length < 2) {
        return 0;
    }
    /* The device says how long its packet was: never more than the
       packet's place in the transfer buffer. */
    if (length > C541_D_PACKET) {
        length = C541_D_PACKET;
    }
    const u8* message = packet + 1;
    const u32 count = length - 1;
    switch (message[0]) {
    case C541_D_IN_SENT: {
        QueueLock lock(pstC541);
        pstC541->d_frame_in_flight = 0;
        return 1;
    }
    case C541_D_IN_SEGMENT:
        return d_segment(pstC541, message, count);
    case C541_D_IN_COUNT_3:
    case C541_D_IN_COUNT_2:
    case C541_D_IN_COUNT_0: {
        static const u8 kKind[] = {ERR_COUNT_3, ERR_COUNT_2, ERR_COUNT_0};
        u8 flag = 0;
        L1Lock lock(pstC541);
        count_error(pstC541, kKind[message[0] - C541_D_IN_COUNT_3], 0, &flag);
        Request_Dpc(pstC541->context, flag);
        return 1;
    }
    case C541_D_IN_INDICATION:
        if (count < 2 || message[1] == IND_IGNORED) {
            return 0;
        }
        d_indication(pstC541, message[1]);
        return 1;
    case C541_D_IN_STATE:
        if (count < 2 || message[1] == IND_IGNORED) {
            return 0;
        }
        if (message[1] < L1_STATE_LIMIT) {
            u8 flag = 0;
            L1Lock lock(pstC541);
            L1_New_State(pstC541->context, message[1], &flag);
            Request_Dpc(pstC541->context, flag);
        }
        return 1;
    default:
        return 0;
    }
}

void C541_CopyMsgDataToL1(C541_Context* pstC541, u8 channel) {
    if (channel != C541_CH_D_IN && channel != C541_CH_B1_IN && channel != C541_CH_B2_IN) {
        return;
    }
    const bool d = channel == C541_CH_D_IN;
    chan_block* block = block_of(pstC541, channel);
    const u8 isdn = isdn_channel(channel);
    const bool hdlc = !d && block->b_mode == B_MODE_HDLC;
    if (!d && !hdlc) {
        return;
    }
    /* The receive buffer's room bounds every copy, whatever the block
       size says. */
    const u32 room = Rx_Room(block);
    const u32 limit = block->block_size < room ? block->block_size : room;
    u8 flag = 0;
    L1Lock l1(pstC541);
    for (;;) {
        Check_Rx_Buffer(block, &flag);
        if (block->rx_pointer == nullptr) {
            break;
        }
        C541_MSG* removed = nullptr;
        {
            QueueLock lock(pstC541);
            C541_Queue& queue = pstC541->queue[channel];
            C541_MSG* head = queue.head;
            if (head == nullptr || head->state != C541_MSG_COMPLETE) {
                break;
            }
            const u8* bytes = head->data;
            u32 n = head->length;
            u8 end = C541_D_LAST_PIECE;
            u8 status = 0;
            if (d) {
                end = bytes[0];
                status = bytes[1];
                bytes += C541_D_PIECE_MIN;
                n -= C541_D_PIECE_MIN;
            }
            const u32 counted = hdlc ? (n >= 2 ? n - 2 : 0) : n;
            const bool last = end == C541_D_LAST_PIECE;
            if (d && pstC541->d_in_dropping != 0) {
                /* The rest of a frame already dropped. */
                pstC541->d_in_dropping = last ? 0 : 1;
            } else if (block->rx_count + counted > limit || block->rx_count + n > room) {
                Rx_Discard(block);
                count_error(pstC541, ERR_COUNT_3, isdn, &flag);
                pstC541->d_in_dropping = d && !last ? 1 : 0;
            } else if (d && last && (status & D_STATUS_MASK) != D_STATUS_GOOD) {
                Rx_Discard(block);
                if (status & D_STATUS_BIT6) {
                    count_error(pstC541, ERR_COUNT_2, 0, &flag);
                }
                if (status & D_STATUS_BIT4) {
                    count_error(pstC541, ERR_COUNT_3, 0, &flag);
                }
            } else {
                std::memcpy(block->rx_pointer + block->rx_count, bytes, n);
                block->rx_count = static_cast<u16>(block->rx_count + counted);
                if (last) {
                    Rx_Frame_End(block, &flag);
                }
            }
            unlink_head_locked(queue, &removed);
        }
        free_message(pstC541, channel, removed);
    }
    Request_Dpc(pstC541->context, flag);
}

/* ---------------------------------------------------------------- layer-1 start */

void C541_PhysInit(C541_Context* pstC541) {
    ORVA100_Context* context = pstC541->context;
    {
        L1Lock lock(pstC541);
        for (u8 channel = 0; channel < CHANNELS; ++channel) {
            Init_Buffer_Index(context, channel);
        }
        context->chan_block[0].block_size = D_RX_FRAME_MAX;
        context->chan_block[0].b_mode = B_MODE_HDLC;
    }
    C541_D_Command(pstC541, C541_D_OUT_L1_START, 0);
}

} // namespace isdnorva
