/* Task, buffer and timer services and the adapter worker thread.

   The pools are KS_queues of free buffers chained through the hidden link
   in front of each header; a pool's free count and low flag change with
   its list under the pool's spin lock, since buffers are taken and freed
   on the worker thread and in DPC and completion context. The task list is
   a KS_queue of posted buffers; PutTask appends and releases the task
   semaphore, and the worker thread runs the tasks one at a time in posting
   order. A timer is the kernel timer of a buffer of the timers' pool; its
   DPC posts the buffer to the owner routine. */
#include "ks_buffer.h"

#include "c541.h"
#include "l1core.h"
#include "orva100.h"
#include "orvalog.h"
#include "stack_entry.h"
#include "util.h"

#include <cstddef>
#include <cstring>

namespace isdnorva {

namespace {

enum : u32 {
    /* The chip start waits 10 ms between reset and initialisation, in steps
       short enough for a busy wait. */
    L1_RESET_WAIT_STEPS = 250,
    L1_RESET_WAIT_STEP_US = 40,
    TASK_BOOST = 16,
    STOP_BOOST = 31,
    STOP_RELEASE_COUNT = 2,
    WORKER_PRIORITY = 31,
};
enum : u8 { TIMER_LOG_LEVEL = 4 };

/* The logged layer-1 events, in logging order. */
struct L1EventText {
    u32 bit;
    const char* text;
};
const L1EventText kL1EventTexts[] = {
    {0x001, "------------ Receiver Not SYNC            ------------"},
    {0x002, "------------ Info 2 received              ------------"},
    {0x004, "------------ Info 4 received: P8          ------------"},
    {0x008, "------------ Info 4 received: P10         ------------"},
    {0x010, "------------ Power Up                     ------------"},
    {0x020, "------------ Info 0 received              ------------"},
    {0x200, "------------ Collision                    ------------"},
};

/* Pool 0 and the timers' pool: blocks with a kernel timer, laid out alike. */
bool timed(u16 pool) {
    return pool == POOL_D || pool == POOL_TIMERS;
}

u32 data_offset(u16 pool) {
    return timed(pool) ? POOL0_DATA_OFFSET : POOLB_DATA_OFFSET;
}

u32 block_size(u16 pool) {
    return timed(pool) ? POOL0_BLOCK_SIZE : POOLB_BLOCK_SIZE;
}

u32 prefix_size(u16 pool) {
    return timed(pool) ? sizeof(KS_timer_block) + sizeof(KS_pool_link) : sizeof(KS_pool_link);
}

KS_buffer* header_of_block(void* block, u16 pool) {
    return reinterpret_cast<KS_buffer*>(static_cast<u8*>(block) + prefix_size(pool));
}

void* block_of_header(KS_buffer* buffer, u16 pool) {
    return reinterpret_cast<u8*>(buffer) - prefix_size(pool);
}

void log_l1_events(ORVA100_Context* context, u32 events) {
    Card* card = context->card;
    if (card == nullptr || card->capi == nullptr) {
        return;
    }
    for (const L1EventText& entry : kL1EventTexts) {
        if ((events & entry.bit) != 0) {
            Log_String(card->capi, entry.text, card->instance, 0, 1);
        }
    }
    if ((events & L1_BIT_NOTED) != 0) {
        L1_Log_Notes(context);
    }
}

} // namespace

u32 address_value(const KS_address& address) {
    u32 value;
    std::memcpy(&value, &address, sizeof value);
    return value;
}

KS_address address_from_value(u32 value) {
    KS_address address;
    std::memcpy(&address, &value, sizeof address);
    return address;
}

u16 pool_size(u16 pool) {
    switch (pool) {
    case POOL_D:
        return POOL0_BUFFERS;
    case POOL_TIMERS:
        return TIMER_BUFFERS;
    default:
        return POOLB_BUFFERS;
    }
}

/* ---------------------------------------------------------------- pools */

KS_buffer* KS_alloc(ORVA100_Context* context, u16 pool) {
    if (context == nullptr || pool >= POOL_COUNT) {
        return nullptr;
    }
    KS_queue* queue = &context->pools[pool];
    KS_pool_link* link;
    {
        SpinLockGuard guard(&queue->lock);
        if (IsListEmpty(&queue->head)) {
            return nullptr;
        }
        link = CONTAINING_RECORD(RemoveHeadList(&queue->head), KS_pool_link, link);
        link->in_pool = 0;
        if (--context->pool_free[pool] <= context->pool_low_water[pool]) {
            context->pool_low[pool] = 1;
        }
    }

    KS_buffer* buffer = reinterpret_cast<KS_buffer*>(link + 1);
    buffer->context = context;
    buffer->length = 0;
    buffer->message_number = 0;
    buffer->data_handle = 0;
    buffer->data_flags = 0;
    buffer->return_when_freed = 0;
    buffer->task_origin = ORIGIN_NONE;
    buffer->dpc_routine = nullptr;
    buffer->owner_routine = nullptr;
    buffer->task_event = 0;
    buffer->call = nullptr;
    buffer->address = KS_address{};
    /* The buffer remembers where it came from, so that deallocate_buffer
       brings it home however it was taken. */
    buffer->pool = pool;
    return buffer;
}

void KS_free(ORVA100_Context* context, u16 pool, KS_buffer* buffer) {
    (void)pool;
    if (buffer == nullptr) {
        return;
    }
    if (context == nullptr) {
        context = buffer->context;
    }
    KS_pool_link* link = pool_link_of(buffer);
    /* A buffer goes back to the pool it was built for: only that pool's
       blocks have its size and, for pool 0, its timer. */
    if (context == nullptr || link->mark != POOL_LINK_MARK || link->home_pool >= POOL_COUNT) {
        KeBugCheckEx(BUGCHECK_FOREIGN_BUFFER, reinterpret_cast<ULONG_PTR>(buffer), pool, 0, 0);
    }
    const u16 home = link->home_pool;
    KS_queue* queue = &context->pools[home];
    BOOLEAN freed_twice;
    {
        SpinLockGuard guard(&queue->lock);
        freed_twice = link->in_pool != 0;
        if (!freed_twice) {
            link->in_pool = 1;
            InsertTailList(&queue->head, &link->link);
            if (++context->pool_free[home] > context->pool_low_water[home]) {
                context->pool_low[home] = 0;
            }
        }
    }
    if (freed_twice) {
        KeBugCheckEx(BUGCHECK_DOUBLE_FREE, reinterpret_cast<ULONG_PTR>(buffer), home, 0, 0);
    }
}

u32 buffer_room(const KS_buffer* buffer) {
    return timed(buffer->pool) ? u32{POOL0_ROOM} : u32{POOLB_HEAD_ROOM} + POOLB_DATA_ROOM;
}

KS_buffer* allocate_buffer(ORVA100_Context* context, u16 pool) {
    KS_buffer* buffer = KS_alloc(context, pool);
    if (buffer != nullptr) {
        buffer->data = reinterpret_cast<u8*>(buffer) + data_offset(pool);
    }
    return buffer;
}

void deallocate_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (buffer->return_when_freed != 0) {
        buffer->return_when_freed = 0;
        TaskRoutine owner = buffer->owner_routine;
        buffer->owner_routine = nullptr;
        /* Without an owner to return to, the buffer goes back to its pool. */
        if (owner != nullptr) {
            buffer->task_event = TASK_EVENT_RETURNED;
            PutTask(owner, buffer);
            return;
        }
    }
    KS_free(context, buffer->pool, buffer);
}

u8* buffer_adjust(KS_buffer* buffer, int n) {
    if (n >= 0) {
        /* Prepending never reaches into the header. */
        const u8* room = reinterpret_cast<const u8*>(buffer + 1);
        if (buffer->data - room < n || buffer->length + n > 0xFFFF) {
            return nullptr;
        }
    } else if (-n > buffer->length) {
        return nullptr;
    }
    buffer->data -= n;
    buffer->length = static_cast<u16>(buffer->length + n);
    return buffer->data;
}

BOOLEAN format_buffer(ORVA100_Context* context) {
    BOOLEAN complete = TRUE;
    for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
        u16 built = 0;
        for (u16 i = 0; i < pool_size(pool); ++i) {
            void* block = ExAllocatePoolWithTag(NonPagedPool, block_size(pool), BUFFER_POOL_TAG);
            if (block == nullptr) {
                continue;
            }
            RtlZeroMemory(block, block_size(pool));
            KS_buffer* buffer = header_of_block(block, pool);
            KS_pool_link* link = pool_link_of(buffer);
            link->mark = POOL_LINK_MARK;
            link->home_pool = pool;
            if (timed(pool)) {
                auto* timer_block = static_cast<KS_timer_block*>(block);
                KeInitializeTimer(&timer_block->timer);
                KeInitializeDpc(&timer_block->dpc, TimerProc, buffer);
                buffer->timer = &timer_block->timer;
                buffer->dpc = &timer_block->dpc;
            }
            buffer->context = context;
            buffer->pool = pool;
            context->pool_blocks[pool][built++] = buffer;
            KS_free(context, pool, buffer);
        }
        context->pool_built[pool] = built;
        if (built < pool_size(pool)) {
            complete = FALSE;
        }
    }
    for (u8 channel = 0; channel < CHANNELS; ++channel) {
        if (!initial_chan_buffer(context, channel)) {
            complete = FALSE;
        }
    }
    /* A short pool would starve the stack long before it could tell why:
       the adapter does not start, and nothing built is kept. */
    if (!complete) {
        release_buffer_pools(context);
    }
    return complete;
}

BOOLEAN initial_chan_buffer(ORVA100_Context* context, u8 channel) {
    if (channel >= CHANNELS) {
        return FALSE;
    }
    chan_block& block = context->chan_block[channel];
    if (channel == POOL_B1) {
        block.chip_half_offset = 0;
    } else if (channel == POOL_B2) {
        block.chip_half_offset = 0x40;
    }
    BOOLEAN complete = TRUE;
    for (KS_buffer& slot : block.rx_ring) {
        slot.context = context;
        slot.task_event = 0;
        if (slot_buffer(&slot) != nullptr) {
            continue;
        }
        KS_buffer* buffer = allocate_buffer(context, channel);
        if (buffer == nullptr) {
            complete = FALSE;
            continue;
        }
        /* A received D frame is written forwards right behind the header. */
        if (channel == POOL_D) {
            buffer->data -= D_RX_FRAME_MAX;
        }
        set_slot_buffer(&slot, buffer);
    }
    return complete;
}

void release_buffer_pools(ORVA100_Context* context) {
    for (chan_block& block : context->chan_block) {
        for (KS_buffer& slot : block.rx_ring) {
            set_slot_buffer(&slot, nullptr);
        }
    }
    for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
        for (u16 i = 0; i < context->pool_built[pool]; ++i) {
            KS_buffer* buffer = context->pool_blocks[pool][i];
            if (buffer->timer != nullptr) {
                KeCancelTimer(buffer->timer);
                KeRemoveQueueDpc(buffer->dpc);
            }
            ExFreePoolWithTag(block_of_header(buffer, pool), BUFFER_POOL_TAG);
            context->pool_blocks[pool][i] = nullptr;
        }
        context->pool_built[pool] = 0;
        context->pool_free[pool] = 0;
        context->pool_low[pool] = 0;
        init_queue(&context->pools[pool]);
    }
    /* Posted buffers were among the blocks. */
    init_queue(&context->task_list);
}

/* ---------------------------------------------------------------- queues */

void enqueue(KS_queue* queue, KS_buffer* buffer, int at_tail) {
    if (queue == nullptr || buffer == nullptr) {
        return;
    }
    if (at_tail != 0) {
        ExInterlockedInsertTailList(&queue->head, &buffer->queue_entry, &queue->lock);
    } else {
        ExInterlockedInsertHeadList(&queue->head, &buffer->queue_entry, &queue->lock);
    }
}

KS_buffer* dequeue(KS_queue* queue, int from_head) {
    if (queue == nullptr) {
        return nullptr;
    }
    PLIST_ENTRY entry = from_head != 0 ? ExInterlockedRemoveHeadList(&queue->head, &queue->lock)
                                       : Q_ExInterlockedRemoveTailList(queue);
    return entry != nullptr ? CONTAINING_RECORD(entry, KS_buffer, queue_entry) : nullptr;
}

/* ---------------------------------------------------------------- tasks */

void PutTask(TaskRoutine routine, KS_buffer* buffer) {
    PutTaskH(routine, buffer, TASK_BOOST, 1);
}

void PutTaskH(TaskRoutine routine, KS_buffer* buffer, KPRIORITY boost, LONG count) {
    if (routine == nullptr || buffer == nullptr || buffer->context == nullptr) {
        return;
    }
    ORVA100_Context* context = buffer->context;
    buffer->routine = routine;
    ExInterlockedInsertTailList(&context->task_list.head, &buffer->queue_entry,
                                &context->task_list.lock);
    KeReleaseSemaphore(&context->task_semaphore, boost, count > 0 ? count : 1, FALSE);
}

/* ---------------------------------------------------------------- timers */

KS_buffer* allocate_timer(ORVA100_Context* context) {
    if (KS_buffer* buffer = allocate_buffer(context, POOL_TIMERS)) {
        return buffer;
    }
    /* The pool holds every handle's buffers twice over: one missing is a
       buffer its timer's user never gave back. The timer runs in a
       pool-0 buffer, and a timer that finds none is told, never lost
       without a word. */
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    Card* card = context->card;
    if (buffer == nullptr && card != nullptr && card->capi != nullptr) {
        Log_String(card->capi, "Timer not started: no buffer", card->instance, TIMER_LOG_LEVEL, 0);
    }
    return buffer;
}

KS_buffer* set_timer(ORVA100_Context* context, KS_buffer* buffer, u32 ms, TaskRoutine routine,
                     u16 event) {
    if (ms == 0 || routine == nullptr) {
        return nullptr;
    }
    if (buffer == nullptr) {
        buffer = allocate_timer(context);
        if (buffer == nullptr) {
            return nullptr;
        }
    } else if (buffer->timer == nullptr) {
        /* Only buffers of pool 0 and the timers' pool carry a timer; the
           buffer stays the caller's. */
        return nullptr;
    }
    buffer->owner_routine = routine;
    buffer->task_event = event;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeSetTimer(buffer->timer, due, buffer->dpc);
    return buffer;
}

void TimerProc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* buffer = static_cast<KS_buffer*>(context);
    if (buffer->owner_routine == nullptr) {
        deallocate_buffer(buffer->context, buffer);
        return;
    }
    PutTask(buffer->owner_routine, buffer);
}

void stop_timer(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer == nullptr || buffer->timer == nullptr) {
        return;
    }
    /* An expired timer's buffer is on its way to the expiry routine, which
       finds it stale. */
    if (KeReadStateTimer(buffer->timer)) {
        return;
    }
    if (KeCancelTimer(buffer->timer)) {
        buffer->task_event = 0;
        deallocate_buffer(context, buffer);
    }
}

void reset_variable_timer(ORVA100_Context* context, KS_buffer** slot, u32 value, u32 ms,
                          TaskRoutine routine, u16 event) {
    if (slot == nullptr) {
        return;
    }
    if (*slot != nullptr) {
        stop_timer(context, *slot);
        *slot = nullptr;
    }
    if (ms == 0) {
        return;
    }
    KS_buffer* buffer = allocate_timer(context);
    if (buffer == nullptr) {
        return;
    }
    buffer->address = address_from_value(value);
    *slot = set_timer(context, buffer, ms, routine, event);
    if (*slot == nullptr) {
        deallocate_buffer(context, buffer);
    }
}

BOOLEAN timer_expired_for(ORVA100_Context* context, KS_buffer** handle_slot, KS_buffer* buffer) {
    if (buffer != nullptr && handle_slot != nullptr && *handle_slot == buffer) {
        *handle_slot = nullptr;
        return TRUE;
    }
    deallocate_buffer(context, buffer);
    return FALSE;
}

u16 random_nbr() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return static_cast<u16>(now.QuadPart & 0xFFFF);
}

/* ---------------------------------------------------------------- call records */

cst* allocate_cst(ORVA100_Context* context, Task_data* task_data, u16 call_reference) {
    if (context == nullptr || task_data == nullptr || task_data->table.cst_array == nullptr) {
        return nullptr;
    }
    cst* records = task_data->table.cst_array;
    u32 cursor = context->cst_cursor;
    if (cursor < CST_FIRST || cursor > CST_LAST) {
        cursor = CST_FIRST;
    }
    for (int tried = 0; tried < CST_LAST; ++tried) {
        cst* record = &records[cursor];
        const u32 here = cursor;
        cursor = cursor == CST_LAST ? u32{CST_FIRST} : cursor + 1;
        /* A record whose call layer 3 ended stays the PLCI layer's until
           the application released it. */
        if (record->l3.call_reference == 0 && record->plci_part.plci_state == 0) {
            record->plci = static_cast<u8>(here);
            record->l3.call_reference =
                call_reference != 0 ? call_reference : static_cast<u16>(here);
            context->cst_cursor = cursor;
            return record;
        }
    }
    context->cst_cursor = cursor;
    return nullptr;
}

cst* locate_cst(Task_data* task_data, u16 call_reference) {
    /* Call reference 0 marks a free record; it names no call. */
    if (task_data == nullptr || task_data->table.cst_array == nullptr || call_reference == 0) {
        return nullptr;
    }
    for (int index = CST_FIRST; index <= CST_LAST; ++index) {
        cst* record = &task_data->table.cst_array[index];
        if (record->l3.call_reference == call_reference) {
            return record;
        }
    }
    return nullptr;
}

cst* deallocate_cst(ORVA100_Context* context, cst* record) {
    if (record == nullptr) {
        return nullptr;
    }
    if (record->plci_part.plci_state != 0) {
        return record;
    }
    const u8 switch_index = context->switch_index;
    const u32 idle_ms = switch_index < SWITCH_TYPES ? l2_disc_timer[switch_index] : 0;
    KS_address link{};
    link.sapi = record->l3.dl_address.sapi;
    link.tei = record->l3.dl_address.tei;
    reset_variable_timer(context, &context->idle_release_timer, address_value(link), idle_ms,
                         L3_routine, 18);

    /* Clearing the record must not lose the buffers it points to: running
       call timers are stopped and the saved SETUP is freed first. */
    for (KS_buffer*& timer : record->l3.timers) {
        stop_timer(context, timer);
        timer = nullptr;
    }
    deallocate_buffer(context, record->l3.saved_setup);
    record->l3.saved_setup = nullptr;

    auto* from = reinterpret_cast<u8*>(&record->appl_id);
    std::memset(from, 0, offsetof(cst, ncci) - offsetof(cst, appl_id));

    while (KS_buffer* buffer = dequeue(&record->ncci.queue[1], 1)) {
        deallocate_buffer(context, buffer);
    }
    stop_timer(context, record->ncci.build_timer);
    std::memset(&record->ncci.state, 0, sizeof(NCCI_data) - offsetof(NCCI_data, state));
    return nullptr;
}

u8 GetChanByRef(ORVA100_Context* context, u32 plci_dword) {
    const u32 plci = (plci_dword >> 8) & 0xFF;
    if (context == nullptr || plci > CST_LAST) {
        return 0;
    }
    return context->cst[plci].l3.b_channel;
}

/* ---------------------------------------------------------------- worker thread */

NTSTATUS Start_Thread(ORVA100_Context* context) {
    if (context->thread_run != 0) {
        return STATUS_SUCCESS;
    }
    context->thread_run = 1;
    KeClearEvent(&context->worker_exit);
    HANDLE thread = nullptr;
    const NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                 nullptr, TASK_routine, context);
    if (!NT_SUCCESS(status)) {
        context->thread_run = 0;
        return status;
    }
    ZwClose(thread);
    return STATUS_SUCCESS;
}

void Stop_Thread(ORVA100_Context* context) {
    if (context->thread_run == 0) {
        return;
    }
    context->thread_run = 0;
    KeReleaseSemaphore(&context->task_semaphore, STOP_BOOST, STOP_RELEASE_COUNT, FALSE);
    KeWaitForSingleObject(&context->worker_exit, Executive, KernelMode, FALSE, nullptr);
}

void TASK_routine(PVOID start_context) {
    auto* context = static_cast<ORVA100_Context*>(start_context);
    if (context->card_type == CARD_TYPE_PASSIVE_USB) {
        C541_PhysInit(C541_Ctx(context));
    } else {
        l1_init(context, 0);
    }
    l2m_tei_fixed_init(context);
    KeSetPriorityThread(KeGetCurrentThread(), WORKER_PRIORITY);

    /* The loop ends only when it finds the task list empty after the run
       flag was cleared, so every task posted before that still runs. */
    for (;;) {
        if (context->l1_events != 0) {
            const u32 events = static_cast<u32>(
                InterlockedExchange(reinterpret_cast<volatile LONG*>(&context->l1_events), 0));
            log_l1_events(context, events);
        }
        PLIST_ENTRY entry =
            ExInterlockedRemoveHeadList(&context->task_list.head, &context->task_list.lock);
        if (entry != nullptr) {
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            buffer->routine(context, buffer);
            continue;
        }
        if (context->thread_run == 0) {
            break;
        }
        KeWaitForSingleObject(&context->task_semaphore, Executive, KernelMode, FALSE, nullptr);
    }
    KeSetEvent(&context->worker_exit, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void l1_init(ORVA100_Context* context, u8 keep_indexes) {
    Phys_Init(context, 0, keep_indexes);
    for (u32 step = 0; step < L1_RESET_WAIT_STEPS; ++step) {
        KeStallExecutionProcessor(L1_RESET_WAIT_STEP_US);
    }
    Phys_Init(context, 1, keep_indexes);
    Phys_Init(context, 2, keep_indexes);
}

} // namespace isdnorva
