/* Task, buffer and timer services of a passive adapter.

   Every layer of the stack runs as a task routine on the adapter's one
   worker thread and talks to its neighbours by posting KS_buffers. A
   KS_buffer is at once a message, a data buffer, a task and a timer: a
   128-byte header followed by data space. Four pools per adapter hold the
   free buffers (pool 0 for the D channel, messages and primitives, pools 1
   and 2 for B1 and B2 data, pool 3 for the timers); a buffer is free in its pool or held
   by exactly one owner (a task routine, a queue, the task list, an armed
   timer, a receive slot), and handing it on passes the ownership.

   Memory layout of one pool block, header at H:
     pools 0, 3: [KS_timer_block][KS_pool_link][header 128][264 room]  data = H + 392
     pools 1, 2: [KS_pool_link][header 128][22 head-room][2,056 data]  data = H + 150
   The header keeps its 128 bytes with 64-bit pointers because the kernel
   timer and DPC of a pool-0 buffer live in front of it, in the same block,
   and the header's `timer` and `dpc` fields point there; so the data
   offsets and the room before and after the data are those of the 32-bit
   layout, whatever the size of a kernel object.

   Timers are one-shot kernel timers inside buffers of their own pool,
   which nothing else takes and which holds a buffer for every timer
   handle of the adapter twice over: a timer never finds its pool empty,
   however short pool 0 runs (a busy recheck or T200 lost that way left a
   data link silent for good). The user keeps
   the returned buffer as its handle, clears the handle when it stops the
   timer and, on expiry, acts only when the arriving buffer is still its
   handle (timer_expired_for); any other arrival is a stale expiry and is
   freed. */
#pragma once

#include "isdnorva.h"
#include "ks_queue.h"

#include <cstddef>

namespace isdnorva {

struct ORVA100_Context;
struct KS_buffer;
struct cst;
struct Task_data;

typedef void (*TaskRoutine)(ORVA100_Context* context, KS_buffer* buffer);

enum : u16 {
    POOL_COUNT = 4,
    POOL_D = 0,
    POOL_B1 = 1,
    POOL_B2 = 2,
    POOL_TIMERS = 3,
};

enum : u32 {
    KS_HEADER_SIZE = 128,
    /* Pool 0: data at the end of the block, with room for the headers that
       the layers prepend going down. */
    POOL0_BUFFERS = 120,
    POOL0_DATA_OFFSET = 392,
    POOL0_ROOM = POOL0_DATA_OFFSET - KS_HEADER_SIZE, /* 264 */
    /* Pools 1 and 2: B-channel data with a little head-room. Besides the
       receive ring a pool holds, above its low-water mark, an X.75 window
       each way: 7 frames sent and not yet acknowledged with their 7 copies
       waiting for the transmitter, and 7 received frames waiting for the
       application. With fewer, a link sending and receiving at full window
       takes its own pool to the low-water mark and answers RNR, its own
       receiver busy with nothing held. */
    POOLB_BUFFERS = 40,
    /* Of a B pool's free buffers, those above its low-water mark that data
       to send leaves to the frames received: a peer's window of seven on
       its way before an RNR stops it, and the application's window of
       seven DATA_B3_INDs it has not yet answered. A sender takes no more
       than the rest, so its backlog never makes the receiver busy. */
    POOLB_RECEIVE_RESERVE = 14,
    POOLB_DATA_OFFSET = 150,
    POOLB_HEAD_ROOM = POOLB_DATA_OFFSET - KS_HEADER_SIZE, /* 22 */
    POOLB_DATA_ROOM = 2056,
    /* Buffers of each pool lent to the receive ring of its channel. */
    RX_SLOTS = 10,
    POOL_LOW_WATER = 5,
    /* A received D frame is written forwards over the whole room. */
    D_RX_FRAME_MAX = POOL0_ROOM,
    BUFFER_POOL_TAG = 0x206D6457, /* 'Wdm ' */
};

/* The event with which a buffer marked return_when_freed comes back to its
   owner routine. */
enum : u16 { TASK_EVENT_RETURNED = 16 };

/* Which task filled a buffer. */
enum TaskOrigin : u8 {
    ORIGIN_NONE = 0,
    ORIGIN_CAPI = 5,
    ORIGIN_TEI = 6,
    ORIGIN_LAPD = 7,
    ORIGIN_L3 = 8,
    ORIGIN_PLCI = 9,
    ORIGIN_NCCI = 10,
    ORIGIN_V120 = 11,
    ORIGIN_X25 = 12,
};

/* SAPI, TEI and channel of a buffer or a data link; as one u32 (in memory
   order) it is also the value a variable timer carries. */
struct KS_address {
    u8 sapi;
    u8 tei;
    u8 channel;
    u8 spare;
};
static_assert(sizeof(KS_address) == 4);

u32 address_value(const KS_address& address);
KS_address address_from_value(u32 value);

struct KS_buffer {
    LIST_ENTRY queue_entry;
    u8* data;
    ORVA100_Context* context;
    TaskRoutine routine;
    TaskRoutine dpc_routine;
    TaskRoutine owner_routine;
    KTIMER* timer; /* pools 0 and 3 only: the kernel timer in front of the header */
    KDPC* dpc;     /* pools 0 and 3 only: bound to TimerProc with this buffer */
    cst* call;
    KS_address address;
    u16 length;
    u16 message_number;
    u16 data_handle;
    u16 data_flags;
    u16 task_event;
    u8 return_when_freed;
    u8 task_origin;
    u16 pool;
    u8 spare[30];
};
static_assert(sizeof(KS_buffer) == KS_HEADER_SIZE);

/* The hidden pool link right in front of every pool header. `home_pool` is
   the pool the block was built for and `in_pool` tells whether it is free;
   both guard the pools against a buffer that is freed twice or does not
   belong to them. */
struct KS_pool_link {
    LIST_ENTRY link;
    u32 mark;
    u16 home_pool;
    u16 in_pool;
};

/* The kernel timer and DPC in front of the link of a pool-0 or timer buffer. */
struct KS_timer_block {
    KTIMER timer;
    KDPC dpc;
};

enum : u32 {
    POOL_LINK_MARK = 0x4B53504C, /* "LPSK" */
    POOL0_BLOCK_SIZE = sizeof(KS_timer_block) + sizeof(KS_pool_link) + POOL0_DATA_OFFSET,
    POOLB_BLOCK_SIZE =
        sizeof(KS_pool_link) + POOLB_DATA_OFFSET + POOLB_DATA_ROOM, /* 2,214 on 32 bits */
};

inline KS_pool_link* pool_link_of(KS_buffer* buffer) {
    return reinterpret_cast<KS_pool_link*>(buffer) - 1;
}

/* Bug check codes of the pool guards. */
enum : ULONG {
    BUGCHECK_FOREIGN_BUFFER = 0xDEAD0901, /* not a pool buffer, or freed to a wrong pool */
    BUGCHECK_DOUBLE_FREE = 0xDEAD0902,
};

/* ---- buffers and pools */
KS_buffer* KS_alloc(ORVA100_Context* context, u16 pool);
void KS_free(ORVA100_Context* context, u16 pool, KS_buffer* buffer);
KS_buffer* allocate_buffer(ORVA100_Context* context, u16 pool);
void deallocate_buffer(ORVA100_Context* context, KS_buffer* buffer);
/* The room behind a buffer's header that a message or frame can fill. */
u32 buffer_room(const KS_buffer* buffer);
u8* buffer_adjust(KS_buffer* buffer, int n);
/* Builds the pools and the receive rings; FALSE (with nothing kept) when a
   pool came out short or a receive slot got no buffer. */
BOOLEAN format_buffer(ORVA100_Context* context);
/* Gives the ten receive slots of a channel their buffers; FALSE when the
   channel's pool ran out (the slots already filled keep their buffers). */
BOOLEAN initial_chan_buffer(ORVA100_Context* context, u8 channel);
/* A buffer of the timers' pool for a timer to run in, laid out as a
   pool-0 buffer; null (logged) only when that pool and pool 0 are both
   empty. */
KS_buffer* allocate_timer(ORVA100_Context* context);
/* Cancels every kernel timer and frees every block built by format_buffer,
   wherever its buffer is; afterwards the pools and receive slots are
   empty. Safe to call again. */
void release_buffer_pools(ORVA100_Context* context);

/* ---- queues */
void enqueue(KS_queue* queue, KS_buffer* buffer, int at_tail);
KS_buffer* dequeue(KS_queue* queue, int from_head);

/* ---- tasks */
void PutTask(TaskRoutine routine, KS_buffer* buffer);
void PutTaskH(TaskRoutine routine, KS_buffer* buffer, KPRIORITY boost, LONG count);

/* ---- timers */
KS_buffer* set_timer(ORVA100_Context* context, KS_buffer* buffer, u32 ms, TaskRoutine routine,
                     u16 event);
void TimerProc(PKDPC dpc, PVOID buffer, PVOID, PVOID);
void stop_timer(ORVA100_Context* context, KS_buffer* buffer);
void reset_variable_timer(ORVA100_Context* context, KS_buffer** slot, u32 value, u32 ms,
                          TaskRoutine routine, u16 event);
/* The handle rule of every timer user, for the expiry routine: TRUE when
   `buffer` is the one `*handle_slot` holds (the slot is cleared, the timer
   has run out and the buffer is the caller's again); FALSE for a stale
   expiry, whose buffer is freed here. */
BOOLEAN timer_expired_for(ORVA100_Context* context, KS_buffer** handle_slot, KS_buffer* buffer);
u16 random_nbr();

/* ---- call records */
cst* allocate_cst(ORVA100_Context* context, Task_data* task_data, u16 call_reference);
cst* locate_cst(Task_data* task_data, u16 call_reference);
cst* deallocate_cst(ORVA100_Context* context, cst* record);
u8 GetChanByRef(ORVA100_Context* context, u32 plci_dword);

/* ---- worker thread */
NTSTATUS Start_Thread(ORVA100_Context* context);
void Stop_Thread(ORVA100_Context* context);
void TASK_routine(PVOID context);
void l1_init(ORVA100_Context* context, u8 keep_indexes);

} // namespace isdnorva
