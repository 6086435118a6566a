// The buffer pools, queues, task posting, timers, call records and the
// worker thread of a passive adapter, on a test machine.
#include "stack_fixture.h"

#include "capi.h"
#include "log_records.h"
#include "stack_entry.h"

#include <string>
#include <vector>

namespace isdnorva::testing {
namespace {

// What the task routines of these tests saw, in order.
struct Seen {
    // The pointer outlives the task: record_and_free has already given the buffer back when a test
    // looks at it. Reading its header then works only as long as nobody has taken the buffer from
    // its pool again.
    KS_buffer* buffer;
    u16 event;
    u16 sequence;
};
// Filled by record_and_free on the worker thread and read by the test body once in_thread or
// run_for has returned, when the worker has done its tasks.
std::vector<Seen> seen;

// Copies the header fields before the buffer is given back, because from then on the next taker
// may overwrite them. Freeing here also lets the tests compare the pool counts with their starting
// values.
void record_and_free(ORVA100_Context* context, KS_buffer* buffer) {
    seen.push_back({buffer, buffer->task_event, buffer->message_number});
    deallocate_buffer(context, buffer);
}

// The owner routine of a timer user that holds one handle.
KS_buffer* handle = nullptr;
int live_expiries = 0;
int stale_expiries = 0;
// timer_expired_for decides whether the buffer is still the timer that the handle names. A match
// clears the handle and leaves the buffer to this routine, which must free it. On a mismatch the
// buffer must not be freed here: the stale-timer test finds the timer pool full again after this
// early return.
void timer_user(ORVA100_Context* context, KS_buffer* buffer) {
    if (!timer_expired_for(context, &handle, buffer)) {
        ++stale_expiries;
        return;
    }
    ++live_expiries;
    deallocate_buffer(context, buffer);
}

class TasksTest : public StackFixture {
  protected:
    // Every timer buffer is free while no timer runs.
    static constexpr u16 kTimersFree = TIMER_BUFFERS;

    // The recorders are globals and outlive a fixture object. Without this reset a test would
    // count the events of the one before it, and the handle could point into an adapter that no
    // longer exists.
    TasksTest() {
        seen.clear();
        handle = nullptr;
        live_expiries = 0;
        stale_expiries = 0;
    }
};

TEST_F(TasksTest, PoolsAfterStartLendTenBuffersToEachReceiveRing) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    // What is left after the ten buffers lent to the D receive ring. Later tests use 110 as the
    // sign that pool 0 has all its buffers back.
    EXPECT_EQ(context->pool_free[0], 110);
    EXPECT_EQ(context->pool_free[1], kBFree);
    EXPECT_EQ(context->pool_free[2], kBFree);
    for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
        EXPECT_EQ(context->pool_built[pool], pool_size(pool));
        EXPECT_EQ(context->pool_low[pool], 0);
        EXPECT_EQ(context->pool_low_water[pool], 5);
        // Only the pools numbered below CHANNELS have a channel block with a receive ring, so a
        // higher pool number must not be used as an index into chan_block.
        if (pool >= CHANNELS) {
            continue;
        }
        for (const KS_buffer& slot : context->chan_block[pool].rx_ring) {
            // A ring slot is a KS_buffer header of its own. slot_buffer leads from it to the pool
            // buffer lent to that slot, and it is this buffer whose pool and data offset count.
            KS_buffer* buffer = slot_buffer(&slot);
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer->pool, pool);
            EXPECT_EQ(slot.context, context.get());
            EXPECT_EQ(slot.task_event, 0);
            // A D frame is received right behind the header; B data behind
            // the head-room.
            const auto offset = buffer->data - reinterpret_cast<u8*>(buffer);
            EXPECT_EQ(offset, pool == 0 ? 128 : 150);
        }
    }
    EXPECT_EQ(context->chan_block[1].chip_half_offset, 0);
    EXPECT_EQ(context->chan_block[2].chip_half_offset, 0x40);
}

TEST_F(TasksTest, DataOffsetsAndRoomAreThoseOfThePools) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        KS_buffer* d = allocate_buffer(context.get(), 0);
        KS_buffer* b = allocate_buffer(context.get(), 1);
        // A failed ASSERT inside the lambda leaves only the lambda. The test body goes on after
        // in_thread, so later checks cannot rely on what the lambda was to set up.
        ASSERT_NE(d, nullptr);
        ASSERT_NE(b, nullptr);
        // The header takes 128 bytes, so an offset of 392 leaves 264 bytes of room in front of D
        // data and 150 leaves 22 in front of B data. The limits tried below follow from these two
        // numbers.
        EXPECT_EQ(d->data - reinterpret_cast<u8*>(d), 392);
        EXPECT_EQ(b->data - reinterpret_cast<u8*>(b), 150);
        // D buffers carry a timer and B buffers do not. The timer tests show the consequence:
        // set_timer refuses a buffer of a B pool.
        EXPECT_NE(d->timer, nullptr);
        EXPECT_EQ(b->timer, nullptr);
        EXPECT_EQ(d->context, context.get());

        // Prepending fills the room in front of the data and no more.
        EXPECT_EQ(buffer_adjust(d, 265), nullptr);
        // The refused 265 must have moved nothing, or these two steps of 260 and 4 could not add
        // up to the full 264.
        EXPECT_NE(buffer_adjust(d, 260), nullptr);
        EXPECT_NE(buffer_adjust(d, 4), nullptr);
        EXPECT_EQ(d->length, 264);
        // 392 - 264 = 128: the data now starts directly behind the header, so even one more byte
        // would overwrite it.
        EXPECT_EQ(d->data, reinterpret_cast<u8*>(d + 1));
        EXPECT_EQ(buffer_adjust(d, 1), nullptr);
        EXPECT_EQ(buffer_adjust(b, 23), nullptr);
        EXPECT_NE(buffer_adjust(b, 22), nullptr);
        // Stripping takes bytes off the front, never more than there are.
        EXPECT_EQ(buffer_adjust(b, -23), nullptr);
        // The 22 bytes prepended are the whole length, which is why stripping 23 was refused.
        // Stripping 20 leaves 2 bytes and moves the data from offset 128 to 148.
        EXPECT_NE(buffer_adjust(b, -20), nullptr);
        EXPECT_EQ(b->length, 2);
        EXPECT_EQ(b->data - reinterpret_cast<u8*>(b), 148);

        deallocate_buffer(context.get(), d);
        deallocate_buffer(context.get(), b);
    });
}

// An X.75 link sending and receiving at full window (7 frames sent and not
// yet acknowledged, their 7 copies waiting for the transmitter, 7 received
// frames waiting for the application, one more in hand) leaves its
// channel's pool above the low-water mark: its own receiver is not busy.
TEST_F(TasksTest, ABChannelPoolHoldsAnX75WindowEachWayAboveTheLowWater) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        for (u16 pool : {POOL_B1, POOL_B2}) {
            std::vector<KS_buffer*> taken;
            // The flag is set once 5 buffers are free, so taking these 22 with the flag still
            // clear needs a pool with at least 28 free buffers at the start.
            for (int i = 0; i < 7 + 7 + 7 + 1; ++i) {
                taken.push_back(allocate_buffer(context.get(), pool));
            }
            EXPECT_EQ(context->pool_low[pool], 0) << "pool " << pool;
            for (KS_buffer* buffer : taken) {
                deallocate_buffer(context.get(), buffer);
            }
        }
    });
}

TEST_F(TasksTest, LowFlagSetsAtFiveFreeAndClearsAtSix) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
            SCOPED_TRACE("pool " + std::to_string(pool));
            std::vector<KS_buffer*> taken;
            // Stops at 6 free, the last count at which the flag is still clear, so that the next
            // allocation is the one that must set it.
            while (context->pool_free[pool] > 6) {
                taken.push_back(allocate_buffer(context.get(), pool));
            }
            EXPECT_EQ(context->pool_low[pool], 0);
            taken.push_back(allocate_buffer(context.get(), pool));
            EXPECT_EQ(context->pool_free[pool], 5);
            EXPECT_EQ(context->pool_low[pool], 1);
            // A buffer back at exactly the mark leaves the pool low.
            taken.push_back(allocate_buffer(context.get(), pool));
            EXPECT_EQ(context->pool_free[pool], 4);
            deallocate_buffer(context.get(), taken.back());
            taken.pop_back();
            EXPECT_EQ(context->pool_free[pool], 5);
            EXPECT_EQ(context->pool_low[pool], 1);
            deallocate_buffer(context.get(), taken.back());
            taken.pop_back();
            EXPECT_EQ(context->pool_free[pool], 6);
            EXPECT_EQ(context->pool_low[pool], 0);

            // Emptied, a pool gives nothing.
            while (KS_buffer* buffer = allocate_buffer(context.get(), pool)) {
                taken.push_back(buffer);
            }
            EXPECT_EQ(context->pool_free[pool], 0);
            EXPECT_EQ(allocate_buffer(context.get(), pool), nullptr);
            // Everything goes back before the next pool is tried, so one pool's shortage cannot
            // affect the checks on another.
            for (KS_buffer* buffer : taken) {
                deallocate_buffer(context.get(), buffer);
            }
        }
    });
}

TEST_F(TasksTest, KsAllocClearsTheHeaderAndBuffersGoHomeWhicheverWayTaken) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        KS_buffer* buffer = KS_alloc(context.get(), 2);
        ASSERT_NE(buffer, nullptr);
        // These fields are set to values other than their cleared ones, so that a header which
        // KS_alloc left as it was would show up below.
        buffer->length = 9;
        buffer->task_event = 3;
        buffer->task_origin = ORIGIN_NCCI;
        buffer->call = &context->cst[2];
        buffer->address = KS_address{0, 64, 1, 0};
        KS_free(context.get(), 2, buffer);
        KS_buffer* again = KS_alloc(context.get(), 2);
        // A freed buffer need not be the next one handed out, so the loop cycles through the pool
        // until the same one returns. It takes the next buffer before freeing the current one, as
        // otherwise it might get the same wrong buffer again and again. At most two are held at a
        // time.
        while (again != buffer) {
            KS_buffer* next = KS_alloc(context.get(), 2);
            KS_free(context.get(), 2, again);
            again = next;
        }
        EXPECT_EQ(again->length, 0);
        EXPECT_EQ(again->task_event, 0);
        EXPECT_EQ(again->task_origin, ORIGIN_NONE);
        EXPECT_EQ(again->call, nullptr);
        EXPECT_EQ(address_value(again->address), 0u);
        // Taken with KS_alloc, it still knows its pool.
        EXPECT_EQ(again->pool, 2);
        // deallocate_buffer is given no pool number and must find it in the header. Had clearing
        // the header wiped it, the buffer could end up in pool 0, so that pool's count is checked
        // too.
        deallocate_buffer(context.get(), again);
        EXPECT_EQ(context->pool_free[2], kBFree);
        EXPECT_EQ(context->pool_free[0], 110);
    });
}

TEST_F(TasksTest, ReturnWhenFreedBringsTheBufferBackToItsOwnerWithEvent16) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
    in_thread([&] {
        KS_buffer* buffer = allocate_buffer(context.get(), 1);
        // With this flag and an owner routine set, freeing posts the buffer to the owner instead
        // of putting it in the pool. The event 15 set below must then have been replaced by
        // TASK_EVENT_RETURNED.
        buffer->return_when_freed = 1;
        buffer->owner_routine = record_and_free;
        buffer->task_event = 15;
        deallocate_buffer(context.get(), buffer);
        EXPECT_EQ(context->pool_free[1], kBFree - 1);

        // Without an owner the buffer simply goes home.
        KS_buffer* orphan = allocate_buffer(context.get(), 1);
        orphan->return_when_freed = 1;
        deallocate_buffer(context.get(), orphan);
        // Still one short, and that one is the posted buffer. The orphan has the flag too, but
        // with no routine to post to it went straight to the pool.
        EXPECT_EQ(context->pool_free[1], kBFree - 1);
    },
              HIGH_PRIORITY); // above the worker: it takes the buffer only afterwards
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, TASK_EVENT_RETURNED);
    // The flag and the owner have to be gone before record_and_free frees the buffer. Otherwise
    // that call would post it to the same routine again and it would never reach its pool.
    EXPECT_EQ(seen[0].buffer->return_when_freed, 0);
    EXPECT_EQ(seen[0].buffer->owner_routine, nullptr);
    EXPECT_EQ(context->pool_free[1], kBFree);
}

TEST_F(TasksTest, QueuesInsertAndRemoveAtBothEnds) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        KS_queue queue;
        init_queue(&queue);
        KS_buffer* b[3];
        for (KS_buffer*& buffer : b) {
            buffer = allocate_buffer(context.get(), 0);
        }
        // The last argument means opposite ends in the two calls: enqueue adds at the tail with 1
        // and at the head with 0, while dequeue takes from the head with 1 and from the tail with
        // 0. Using 1 in both gives first in, first out. The three calls here build the order b[0],
        // b[1], b[2].
        enqueue(&queue, b[1], 1);
        enqueue(&queue, b[2], 1);
        enqueue(&queue, b[0], 0);
        enqueue(nullptr, b[0], 1);
        enqueue(&queue, nullptr, 1);
        // A null queue or a null buffer is ignored, so b[0] was linked once and the count stays at
        // 3.
        EXPECT_EQ(GetQueueCount(&queue), 3u);
        EXPECT_EQ(dequeue(&queue, 0), b[2]);
        EXPECT_EQ(dequeue(&queue, 1), b[0]);
        EXPECT_EQ(dequeue(&queue, 1), b[1]);
        EXPECT_EQ(dequeue(&queue, 1), nullptr);
        EXPECT_EQ(dequeue(&queue, 0), nullptr);
        EXPECT_EQ(dequeue(nullptr, 1), nullptr);
        for (KS_buffer* buffer : b) {
            deallocate_buffer(context.get(), buffer);
        }
    });
}

TEST_F(TasksTest, WorkerRunsTasksInPostingOrder) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    // Posted before the worker runs, then while it runs.
    in_thread([&] {
        // With no worker yet, these five stay in the task list. They must still run ahead of those
        // posted after the start, which is why the sequence numbers simply continue at 5.
        for (u16 sequence = 0; sequence < 5; ++sequence) {
            KS_buffer* buffer = allocate_buffer(context.get(), 0);
            buffer->message_number = sequence;
            PutTask(record_and_free, buffer);
        }
    });
    start_worker();
    in_thread([&] {
        for (u16 sequence = 5; sequence < 10; ++sequence) {
            KS_buffer* buffer = allocate_buffer(context.get(), 0);
            buffer->message_number = sequence;
            // PutTaskH puts its tasks in the same order as PutTask does: the check at the end
            // expects one unbroken sequence across both.
            PutTaskH(record_and_free, buffer, 31, 1);
        }
        // A post without a routine is refused and the buffer stays the caller's.
        KS_buffer* refused = allocate_buffer(context.get(), 0);
        PutTask(nullptr, refused);
        PutTask(record_and_free, nullptr);
        deallocate_buffer(context.get(), refused);
    });
    // Ten and no more: neither the post without a routine nor the one without a buffer reached
    // record_and_free.
    ASSERT_EQ(seen.size(), 10u);
    for (u16 sequence = 0; sequence < 10; ++sequence) {
        EXPECT_EQ(seen[sequence].sequence, sequence);
    }
}

TEST_F(TasksTest, StopThreadFinishesTheQueuedTasksAndReturns) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    // Event bits left over from the run; stopping the worker has to clear them, as checked below,
    // so that a restarted worker does not act on them.
    context->l1_events = 0x211;
    bool returned = false;
    // At the worker's own priority the posts queue up behind each other.
    in_thread(
        [&] {
            ASSERT_EQ(Start_Thread(context.get()), STATUS_SUCCESS);
            // Starting a worker that already runs reports success as well, so a caller need not
            // check first.
            EXPECT_EQ(Start_Thread(context.get()), STATUS_SUCCESS);
            for (u16 sequence = 0; sequence < 6; ++sequence) {
                KS_buffer* buffer = allocate_buffer(context.get(), 0);
                buffer->message_number = sequence;
                PutTask(record_and_free, buffer);
            }
            // The worker has not had the processor yet, so all six tasks are still queued when
            // Stop_Thread is called. This makes the test one of finishing the queue and not just
            // of stopping an idle thread.
            EXPECT_TRUE(seen.empty());
            // Stop_Thread waits for the worker to leave, and the worker first runs what is queued.
            // The flag set behind the call shows that the wait came to an end.
            Stop_Thread(context.get());
            returned = true;
        },
        31);
    EXPECT_TRUE(returned);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen.back().sequence, 5);
    EXPECT_EQ(context->thread_run, 0);
    EXPECT_EQ(context->l1_events, 0u);
    EXPECT_TRUE(KeReadStateEvent(&context->worker_exit));
    EXPECT_TRUE(IsListEmpty(&context->task_list.head));
    // Stopping a stopped worker does nothing; it can be started again.
    in_thread([&] { Stop_Thread(context.get()); });
    start_worker();
    EXPECT_EQ(context->thread_run, 1);
}

TEST_F(TasksTest, TimerFiresOnceWithItsEventAndZeroDurationStartsNothing) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
    in_thread([&] {
        // A zero duration or a missing routine gives null, and the refusal must not cost a timer
        // buffer, as the pool count shows.
        EXPECT_EQ(set_timer(context.get(), nullptr, 0, record_and_free, 9), nullptr);
        EXPECT_EQ(set_timer(context.get(), nullptr, 10, nullptr, 9), nullptr);
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree);
        KS_buffer* b_buffer = allocate_buffer(context.get(), 1);
        // A refused buffer stays with the caller, who has to free it.
        EXPECT_EQ(set_timer(context.get(), b_buffer, 10, record_and_free, 9), nullptr);
        deallocate_buffer(context.get(), b_buffer);
        ASSERT_NE(set_timer(context.get(), nullptr, 50, record_and_free, 9), nullptr);
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree - 1);
    });
    // Kernel time runs in units of 100 ns, so 1'0000 is one millisecond, while set_timer counts in
    // milliseconds. After 49 ms the 50 ms timer must be silent; 2 ms later, at 51 ms, it must have
    // fired.
    kernel.run_for(49'0000);
    EXPECT_TRUE(seen.empty());
    kernel.run_for(2'0000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, 9);
    // Another second without a second event: the timer does not repeat.
    kernel.run_for(1000'0000);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(TasksTest, TimerStoppedBeforeExpiryIsFreedAndNeverArrives) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
    in_thread([&] {
        handle = set_timer(context.get(), nullptr, 100, timer_user, 11);
        ASSERT_NE(handle, nullptr);
    });
    kernel.run_for(50'0000);
    in_thread([&] {
        // At 50 of 100 ms the timer is still running, so stop_timer can cancel it and free its
        // buffer at once. It gets the handle by value and cannot clear it; the caller has to, or
        // the handle would point to a buffer back in the pool.
        stop_timer(context.get(), handle);
        handle = nullptr;
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree);
        stop_timer(context.get(), nullptr);
    });
    kernel.run_for(1000'0000);
    EXPECT_EQ(live_expiries, 0);
    EXPECT_EQ(stale_expiries, 0);
}

TEST_F(TasksTest, TimerStoppedAfterItFiredReachesItsRoutineAsStaleAndIsFreed) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    // Without a worker the expiry waits in the task list.
    in_thread([&] { handle = set_timer(context.get(), nullptr, 20, timer_user, 11); });
    // After 30 ms the 20 ms timer has fired and its buffer is linked into the task list, where
    // stop_timer can no longer call it back.
    kernel.run_for(30'0000);
    EXPECT_FALSE(IsListEmpty(&context->task_list.head));
    in_thread([&] {
        stop_timer(context.get(), handle);
        handle = nullptr;
        // The buffer must stay out of the pool here. Freeing it while the task list still links it
        // would let it be handed out again before the worker gets to it.
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree - 1);
    });
    start_worker();
    // The handle was cleared after the stop, so the late buffer matches nothing and counts as
    // stale. This is how an owner avoids acting on a timer it has already stopped.
    EXPECT_EQ(stale_expiries, 1);
    EXPECT_EQ(live_expiries, 0);
    EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree);

    // A timer that is still the handle acts, and the handle is cleared.
    in_thread([&] { handle = set_timer(context.get(), nullptr, 20, timer_user, 11); });
    kernel.run_for(30'0000);
    EXPECT_EQ(live_expiries, 1);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(TasksTest, VariableTimerCarriesItsValueAndReplacesTheRunningOne) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
    KS_buffer* first = nullptr;
    in_thread([&] {
        // The value travels in the buffer's address field, where the TEI is the second lowest
        // byte: 0x00004000 gives TEI 0x40. The function takes the address of the handle because it
        // both stops the old timer and stores the new one there.
        reset_variable_timer(context.get(), &handle, 0x00004000, 100, timer_user, 18);
        first = handle;
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->address.tei, 0x40);
        reset_variable_timer(context.get(), &handle, 0x00004100, 100, timer_user, 18);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(address_value(handle->address), 0x00004100u);
        // One buffer out and not two: the replaced timer was stopped and its buffer freed.
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree - 1);
    });
    // 200 ms is well past both 100 ms timers, so one live and no stale expiry proves that the
    // replaced timer never fired.
    kernel.run_for(200'0000);
    EXPECT_EQ(live_expiries, 1);
    EXPECT_EQ(stale_expiries, 0);
    // A zero duration only stops.
    in_thread([&] {
        reset_variable_timer(context.get(), &handle, 1, 100, timer_user, 18);
        reset_variable_timer(context.get(), &handle, 1, 0, timer_user, 18);
        EXPECT_EQ(handle, nullptr);
    });
    kernel.run_for(200'0000);
    EXPECT_EQ(live_expiries, 1);
}

TEST_F(TasksTest, TimersStillStartAndExpireWithPoolZeroEmpty) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
    // Declared outside the lambda so that the D buffers stay taken while the clock runs. Pool 0 is
    // thus empty both when the timers start and when they expire.
    std::vector<KS_buffer*> held;
    in_thread([&] {
        while (KS_buffer* buffer = allocate_buffer(context.get(), POOL_D)) {
            held.push_back(buffer);
        }
        ASSERT_NE(set_timer(context.get(), nullptr, 50, record_and_free, 9), nullptr);
        reset_variable_timer(context.get(), &handle, 0x00004000, 100, timer_user, 18);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree - 2);
    });
    kernel.run_for(200'0000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, 9);
    EXPECT_EQ(live_expiries, 1);
    in_thread([&] {
        EXPECT_EQ(context->pool_free[POOL_TIMERS], kTimersFree);
        for (KS_buffer* buffer : held) {
            deallocate_buffer(context.get(), buffer);
        }
    });
}

TEST_F(TasksTest, RandomNumberIsTheLowWordOfTheSystemTime) {
    in_thread([&] {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // Both reads see the same tick only because the clock of the test machine stands still
        // while this thread runs.
        EXPECT_EQ(random_nbr(), static_cast<u16>(now.QuadPart & 0xFFFF));
    });
    u16 before = 0;
    in_thread([&] { before = random_nbr(); });
    kernel.run_for(1'0000);
    // The low word wraps every 65536 ticks, and the cast back to u16 removes the wrap from the
    // difference. From 60000, for example, it goes to 70000 - 65536 = 4464, and 4464 - 60000 taken
    // modulo 65536 is again 10000.
    in_thread([&] { EXPECT_EQ(static_cast<u16>(random_nbr() - before), 1'0000); });
}

// One search for a free call record: the cursor and the occupied records before it, the record it
// must pick and where the cursor must stand afterwards.
struct CstCase {
    const char* name;
    u32 cursor;
    std::vector<int> busy;
    // Zero asks allocate_cst to use the index of the record it picks as the call reference.
    u16 call_reference;
    int expected; // record index, 0 for none
    u32 cursor_after;
    // Records whose call layer 3 ended while the PLCI layer still holds
    // them (the application has not answered DISCONNECT_IND yet).
    std::vector<int> held = {};
};

TEST_F(TasksTest, AllocateCstWalksAndWrapsItsCursor) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    const CstCase cases[] = {
        {"first free at the cursor", 1, {}, 0x0005, 1, 2},
        {"cursor at 7, record 7 free", 7, {}, 0, 7, 1},
        {"busy records are passed", 2, {2, 3, 4}, 0x8001, 5, 6},
        {"the search wraps", 6, {6, 7, 1}, 0, 2, 3},
        {"a cursor out of range starts at 1", 9, {}, 0, 1, 2},
        {"all seven busy", 4, {1, 2, 3, 4, 5, 6, 7}, 0, 0, 4},
        {"a record the PLCI layer holds is passed", 3, {}, 0, 4, 5, {3}},
        {"held and busy records leave none", 1, {1, 3, 5, 7}, 0, 0, 1, {2, 4, 6}},
    };
    // In the wrapping case the search starts at 6, passes 6, 7 and 1, takes 2 and leaves the
    // cursor at 3. The cursor ends one past the record taken, with 1 following 7, and stays where
    // it was when nothing is free.
    for (const CstCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases share one adapter, so what an earlier case allocated or marked has to be
        // cleared before the next.
        for (cst& record : context->cst) {
            record.l3.call_reference = 0;
            record.plci = 0;
            record.plci_part.plci_state = PLCI_IDLE;
        }
        for (int index : c.busy) {
            // Any call reference other than zero marks a record as busy; the index is added only
            // to keep the references distinct.
            context->cst[index].l3.call_reference = static_cast<u16>(0x40 + index);
        }
        for (int index : c.held) {
            context->cst[index].plci_part.plci_state = PLCI_DISC_IND_SENT;
        }
        context->cst_cursor = c.cursor;
        cst* record =
            allocate_cst(context.get(), &context->Task_data[TASK_DATA_L3], c.call_reference);
        if (c.expected == 0) {
            EXPECT_EQ(record, nullptr);
        } else {
            ASSERT_EQ(record, &context->cst[c.expected]);
            EXPECT_EQ(record->plci, c.expected);
            EXPECT_EQ(record->l3.call_reference,
                      c.call_reference != 0 ? c.call_reference : c.expected);
        }
        EXPECT_EQ(context->cst_cursor, c.cursor_after);
    }
    // Record 0 takes no part in the search, which is why 0 can stand for none in the table.
    EXPECT_EQ(context->cst[0].l3.call_reference, 0);
}

TEST_F(TasksTest, LocateCstFindsCallsOnlyAndGetChanByRefChecksThePlci) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    Task_data* task = &context->Task_data[TASK_DATA_CAPI];
    context->cst[3].l3.call_reference = 0x8002;
    context->cst[3].l3.b_channel = 2;
    // Record 0 gets the same reference as record 3 and comes first in the array, so a search that
    // did not leave it out would return the wrong record.
    context->cst[0].l3.call_reference = 0x8002;
    EXPECT_EQ(locate_cst(task, 0x8002), &context->cst[3]);
    // The top bit counts in the comparison: 0x0002 and 0x8002 are two different calls.
    EXPECT_EQ(locate_cst(task, 0x0002), nullptr);
    // Free records have call reference 0 and are never found by it.
    EXPECT_EQ(locate_cst(task, 0), nullptr);
    EXPECT_EQ(locate_cst(nullptr, 0x8002), nullptr);

    // The PLCI number is the second lowest byte, here 3, and picks the record whose B channel is
    // returned. The next line shows that the bytes around it do not matter.
    EXPECT_EQ(GetChanByRef(context.get(), 0x00000301), 2);
    EXPECT_EQ(GetChanByRef(context.get(), 0x00010302), 2);
    EXPECT_EQ(GetChanByRef(context.get(), 0x00000201), 0);
    // 8 and 0xFF lie beyond the last record, 7. They have to give 0, the answer for no channel,
    // without being used as an index.
    EXPECT_EQ(GetChanByRef(context.get(), 0x00000801), 0);
    EXPECT_EQ(GetChanByRef(context.get(), 0x0000FF01), 0);
}

TEST_F(TasksTest, DeallocateCstKeepsABusyPlciAndClearsAnIdleOne) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    context->switch_index = 6;
    in_thread([&] {
        cst* record = &context->cst[4];
        record->appl_id = 3;
        record->plci = 4;
        record->l3.call_reference = 0x8004;
        record->l3.dl_address = KS_address{0, 65, 0, 0};
        record->l3.saved_setup = allocate_buffer(context.get(), 0);
        record->l3.timers[1] = set_timer(context.get(), nullptr, 4000, L3_routine, 25);
        // Any state but idle will do here. The first deallocation must leave the record and all it
        // holds alone, since the PLCI layer still needs it.
        record->plci_part.plci_state = 2;
        enqueue(&record->ncci.queue[1], allocate_buffer(context.get(), 1), 1);
        enqueue(&record->ncci.queue[1], allocate_buffer(context.get(), 1), 1);
        KS_buffer* kept = allocate_buffer(context.get(), 0);
        enqueue(&record->pending_queue, kept, 1);
        record->ncci.state = 5;

        // The return value tells the two outcomes apart: the record itself while it is still in
        // use, null once it has been cleared.
        EXPECT_EQ(deallocate_cst(context.get(), record), record);
        EXPECT_EQ(record->l3.call_reference, 0x8004);

        record->plci_part.plci_state = 0;
        EXPECT_EQ(deallocate_cst(context.get(), record), nullptr);
        EXPECT_EQ(record->appl_id, 0);
        EXPECT_EQ(record->l3.call_reference, 0);
        EXPECT_EQ(record->l3.timers[1], nullptr);
        EXPECT_EQ(record->l3.saved_setup, nullptr);
        EXPECT_EQ(record->ncci.state, 0);
        EXPECT_TRUE(IsListEmpty(&record->ncci.queue[1].head));
        // Clearing empties the NCCI queues but not the pending queue, so whoever deallocates a
        // record must still deal with the messages waiting there.
        EXPECT_EQ(GetQueueCount(&record->pending_queue), 1u);
        EXPECT_EQ(context->pool_free[1], kBFree);
        // The idle data link is released after the switch's delay.
        ASSERT_NE(context->idle_release_timer, nullptr);
        EXPECT_EQ(context->idle_release_timer->task_event, 18);
        // The TEI is the one from the record's data link address, so it has to be carried over to
        // the release timer before the record is wiped.
        EXPECT_EQ(context->idle_release_timer->address.tei, 65);
        EXPECT_EQ(context->idle_release_timer->owner_routine, &L3_routine);
        dequeue(&record->pending_queue, 1);
        deallocate_buffer(context.get(), kept);

        // A switch that never releases its link starts no timer, and stops
        // the one running.
        context->switch_index = 23;
        EXPECT_EQ(deallocate_cst(context.get(), record), nullptr);
        EXPECT_EQ(context->idle_release_timer, nullptr);
        // Back to the full count: the saved SETUP was freed along with the record and the kept
        // buffer by the test. The timers do not show here, as they have a pool of their own.
        EXPECT_EQ(context->pool_free[0], 110);
    });
}

TEST_F(TasksTest, LayerOneEventsAreTakenByTheWorker) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
    // Writing the bits does not wake the worker. The task posted next does, and on that round the
    // worker takes the bits and clears the word as well as running the task.
    context->l1_events = 0x1FF;
    in_thread([&] { PutTask(record_and_free, allocate_buffer(context.get(), 0)); });
    EXPECT_EQ(context->l1_events, 0u);
    EXPECT_EQ(seen.size(), 1u);
}

// The worker writes one level-0 text line of the adapter for each layer-1
// event bit, in a fixed order; the other bits only wake it.
TEST_F(TasksTest, LayerOneEventsAreLoggedInTheirOrderWithTheirTexts) {
    const std::string kSync = "------------ Receiver Not SYNC            ------------";
    const std::string kInfo2 = "------------ Info 2 received              ------------";
    const std::string kP8 = "------------ Info 4 received: P8          ------------";
    const std::string kP10 = "------------ Info 4 received: P10         ------------";
    const std::string kPowerUp = "------------ Power Up                     ------------";
    const std::string kInfo0 = "------------ Info 0 received              ------------";
    const std::string kCollision = "------------ Collision                    ------------";
    struct Case {
        u32 events;
        std::vector<std::string> texts;
    };
    // 0x3FF sets ten bits but gives seven texts, because the three bits of 0x1C0 have none. 0x221
    // sets three bits and gives three texts.
    const Case cases[] = {
        {0x3FF, {kSync, kInfo2, kP8, kP10, kPowerUp, kInfo0, kCollision}},
        {0x221, {kSync, kInfo0, kCollision}},
        {0x1C0, {}},
    };
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] { ASSERT_EQ(LogInit(capi.get(), 248), STATUS_SUCCESS); });
    // Set before the worker starts, so that records of other kinds or levels do not mix with the
    // texts compared below.
    capi->log_options[0] = 0x01; // texts of level 0 only
    start_worker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        // The log keeps the records of the earlier cases, so only those added from this count on
        // belong to the current one.
        const std::size_t before = orva::test::queued_log_records(capi->log).size();
        context->l1_events = c.events;
        in_thread([&] { PutTask(record_and_free, allocate_buffer(context.get(), 0)); });
        const auto records = orva::test::queued_log_records(capi->log);
        std::vector<std::string> texts;
        for (std::size_t i = before; i < records.size(); ++i) {
            EXPECT_EQ(records[i][10], LogType(LogRecordType::LOGREC_STRING));
            // The byte holds the adapter instance in its upper four bits and the level in the
            // lower four, so level 0 leaves just the shifted instance.
            EXPECT_EQ(records[i][11], card->instance << 4); // level 0
            texts.push_back(orva::test::log_text(records[i]));
        }
        EXPECT_EQ(texts, c.texts);
    }
    in_thread([&] {
        // The worker writes to the log, so it has to be stopped before the log is taken down.
        Stop_Thread(context.get());
        LogTerm(capi.get());
    });
}

} // namespace
} // namespace isdnorva::testing
