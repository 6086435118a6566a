/*
 * Checks how waits on events, semaphores, mutexes and timers begin and end, and what they leave
 * behind on the objects. Several tests follow one path: spawn() creates threads that wait, a first
 * kernel.run_until_idle() lets them block, the test body signals an object, and a second run lets
 * the woken threads record their result in locals or in the trace. Without that first run the
 * signal would come before the wait and the wake-up would go untested. Thread priorities fix the
 * order of execution, and time is the kernel's virtual clock, so durations can be compared
 * exactly.
 */
#include "kernel_fixture.h"

namespace orva::kernel::testing {
namespace {

class DispatcherTest : public KernelTest {};

TEST_F(DispatcherTest, NotificationEventWakesAllSynchronizationEventOne) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    int notified = 0, synchronized = 0;
    for (int i = 0; i < 3; ++i) {
        spawn("n", 8, [&] {
            KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr);
            ++notified;
        });
        spawn("s", 8, [&] {
            KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr);
            ++synchronized;
        });
    }
    kernel.run_until_idle();
    // KeSetEvent returns the previous state, so 0 confirms that neither event was signalled while
    // the six threads blocked.
    EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&synchronization, 0, FALSE), 0);
    kernel.run_until_idle();
    EXPECT_EQ(notified, 3);
    // The first waiter to be satisfied resets the synchronization event, so the other two stay
    // blocked, and remain so when the test ends.
    EXPECT_EQ(synchronized, 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0); // consumed by its waiter
    // A notification event stays signalled after waking its waiters until it is reset; the 1
    // returned is the state before the reset.
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

TEST_F(DispatcherTest, SemaphoreReleasedByTwoWakesTwoWaiters) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 0x7FFFFFFF);
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        spawn("waiter", 8, [&] {
            KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
            ++woken;
        });
    }
    kernel.run_until_idle();
    // Returns the count before the release. Both units go to waiters, so two of the three threads
    // wake and the count is 0 again.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 16, 2, FALSE), 0);
    kernel.run_until_idle();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 3, FALSE), 0);
    kernel.run_until_idle();
    EXPECT_EQ(woken, 3);
    // Only one waiter was left to take a unit of the three released: 3 - 1 = 2.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

TEST_F(DispatcherTest, SemaphoreBoostLiftsOnlyVariablePriorityThreads) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 10);
    PKTHREAD variable = spawn("variable", 8, [&] {
        KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("variable " + std::to_string(KeQueryPriorityThread(KeGetCurrentThread())));
    });
    // Priority 27 lies in the real-time range, 16 to 31, where no boost applies. This thread is
    // created second but traces first, because it has the higher priority.
    spawn("realtime", 27, [&] {
        KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("realtime " + std::to_string(KeQueryPriorityThread(KeGetCurrentThread())));
    });
    kernel.run_until_idle();
    // An increment of 16 on base priority 8 would give 24, but a variable-priority thread is
    // capped at 15, the top of its range. Two units are released so that both threads wake.
    KeReleaseSemaphore(&semaphore, 16, 2, FALSE);
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"realtime 27", "variable 15"}));
    // The boost changes the current priority only; the base priority, to which the thread returns,
    // is untouched.
    EXPECT_EQ(variable->BasePriority, 8);
}

TEST_F(DispatcherTest, WaitAnyReturnsTheIndexOfTheSignalledObject) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    NTSTATUS got = STATUS_UNSUCCESSFUL;
    spawn("waiter", 8, [&] {
        PVOID objects[] = {&a, &b};
        got = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       nullptr);
    });
    kernel.run_until_idle();
    KeSetEvent(&b, 0, FALSE);
    kernel.run_until_idle();
    // The status carries the position in the objects array: b is at index 1, so the result is
    // STATUS_WAIT_0 + 1.
    EXPECT_EQ(got, STATUS_WAIT_0 + 1);
}

TEST_F(DispatcherTest, WaitAllNeedsEveryObjectAndConsumesThemTogether) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    NTSTATUS got = STATUS_UNSUCCESSFUL;
    spawn("waiter", 8, [&] {
        PVOID objects[] = {&a, &b};
        got = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                       nullptr);
    });
    kernel.run_until_idle();
    KeSetEvent(&a, 0, FALSE);
    kernel.run_until_idle();
    // Still the initial value, which shows that the wait has not returned with only one of its two
    // objects signalled.
    EXPECT_EQ(got, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KeReadStateEvent(&a), 1); // not taken while b is missing
    KeSetEvent(&b, 0, FALSE);
    kernel.run_until_idle();
    // A satisfied WaitAll gives plain STATUS_SUCCESS, since no single index applies. Both
    // synchronization events are reset by the same wait.
    EXPECT_EQ(got, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(DispatcherTest, WaitsTimeOutAtTheirVirtualTime) {
    struct Case {
        const char* name;
        WAIT_TYPE type;
        bool absolute;
    };
    for (Case c : {Case{"any relative", WaitAny, false}, Case{"all relative", WaitAll, false},
                   Case{"any absolute", WaitAny, true}}) {
        SCOPED_TRACE(c.name);
        KEVENT a, b;
        KeInitializeEvent(&a, NotificationEvent, FALSE);
        // For WaitAll, b is signalled from the start, so a alone keeps the wait from being
        // satisfied and one signalled object out of two must not end it.
        KeInitializeEvent(&b, NotificationEvent, c.type == WaitAll);
        NTSTATUS got = STATUS_UNSUCCESSFUL;
        std::int64_t woke_at = 0;
        // The clock runs on from one case to the next, so the elapsed time is measured from here
        // and not from zero.
        const std::int64_t start = kernel.uptime();
        spawn("waiter", 8, [&] {
            PVOID objects[] = {&a, &b};
            LARGE_INTEGER timeout = relative_ms(250);
            if (c.absolute) {
                // A positive time-out is a point in system time, a negative one an interval. This
                // replaces the relative value with the same moment 250 ms ahead, and the wait must
                // last equally long.
                timeout.QuadPart = kernel.system_time() + ms(250);
            }
            // The WaitAny cases pass a count of 1, so b is in the array but not part of the wait.
            got = KeWaitForMultipleObjects(c.type == WaitAny ? 1 : 2, objects, c.type, Executive,
                                           KernelMode, FALSE, &timeout, nullptr);
            woke_at = kernel.uptime();
        });
        kernel.run_until_idle();
        EXPECT_EQ(got, STATUS_TIMEOUT);
        EXPECT_EQ(woke_at - start, ms(250));
        // A wait that timed out leaves nothing behind on the objects.
        EXPECT_TRUE(IsListEmpty(&a.Header.WaitListHead));
        EXPECT_TRUE(IsListEmpty(&b.Header.WaitListHead));
    }
}

// A wait whose time-out nothing can come before ends at once at that time;
// whatever can come first still does: a ready thread of lower priority, a
// timer due earlier, the object itself becoming signalled at the very
// instant of the time-out (a timer set before the wait fires first), the
// platform's bookkeeping queued before the wait, and a stop asked for
// before it (the run ends first, the wait goes on in the next).
TEST_F(DispatcherTest, WhatComesBeforeATimeoutStillEndsTheWait) {
    enum class First { Nothing, LowerThread, EarlierTimer, TimerAtTheTimeout, Bookkeeping, Stop };
    struct Case {
        const char* name;
        First first;
        NTSTATUS status;
        // Virtual time from the start of the case to the end of the wait, in milliseconds.
        std::int64_t at_ms;
    };
    for (Case c :
         {Case{"nothing", First::Nothing, STATUS_TIMEOUT, 100},
          Case{"a ready thread of lower priority", First::LowerThread, STATUS_WAIT_0, 0},
          Case{"a timer due earlier", First::EarlierTimer, STATUS_WAIT_0, 40},
          Case{"the awaited timer at the time-out", First::TimerAtTheTimeout, STATUS_WAIT_0, 100},
          Case{"bookkeeping that signals", First::Bookkeeping, STATUS_WAIT_0, 0},
          Case{"a stop", First::Stop, STATUS_TIMEOUT, 100}}) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KTIMER timer;
        KeInitializeTimer(&timer);
        KDPC dpc;
        // Signals the event on behalf of two cases: the timer due at 40 ms queues this DPC, and
        // the bookkeeping case queues it directly.
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID event, PVOID, PVOID) {
                KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
            },
            &event);
        const std::int64_t start = kernel.uptime();
        NTSTATUS got = STATUS_UNSUCCESSFUL;
        std::int64_t woke_at = 0;
        spawn("waiter", 8, [&] {
            PVOID object = &event;
            if (c.first == First::EarlierTimer) {
                KeSetTimer(&timer, relative_ms(40), &dpc);
            } else if (c.first == First::TimerAtTheTimeout) {
                // No DPC here, because the timer itself is the awaited object. It is due at 100
                // ms, the same instant as the time-out, but was queued first, so the wait ends
                // with STATUS_WAIT_0 and not STATUS_TIMEOUT.
                KeSetTimer(&timer, relative_ms(100), nullptr);
                object = &timer;
            } else if (c.first == First::Bookkeeping) {
                // The DPC is queued but has not run when the wait begins. Ending the wait at its
                // time-out straight away would skip it; it must run first and signal the event at
                // 0 ms.
                kernel.queue_bookkeeping(&dpc);
            } else if (c.first == First::Stop) {
                kernel.stop();
            }
            LARGE_INTEGER timeout = relative_ms(100);
            got = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
            woke_at = kernel.uptime();
        });
        if (c.first == First::LowerThread) {
            // At priority 4 this thread gets the processor only once the waiter blocks. It is
            // ready by then, so it must run before the clock moves, and the wait ends at 0 ms.
            spawn("signaller", 4, [&] { KeSetEvent(&event, 0, FALSE); });
        }
        if (c.first == First::Stop) {
            // The stop was asked for before the wait, so this run returns with the thread still
            // waiting and its status unset. The run below carries the same wait on to its time-out
            // at 100 ms.
            EXPECT_EQ(kernel.run_until_idle(), RunResult::Stopped);
            EXPECT_EQ(got, STATUS_UNSUCCESSFUL);
        }
        kernel.run_until_idle();
        EXPECT_EQ(got, c.status);
        EXPECT_EQ(woke_at - start, ms(c.at_ms));
        EXPECT_TRUE(IsListEmpty(&event.Header.WaitListHead));
        // The timer goes out of scope with this pass of the loop, so it must not remain queued.
        KeCancelTimer(&timer);
    }
}

TEST_F(DispatcherTest, ZeroTimeoutPollsAndSignalBeforeTimeoutWins) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    // With a zero time-out the call returns at once, so it can be made from the test body without
    // a spawned thread.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    NTSTATUS got = STATUS_UNSUCCESSFUL;
    spawn("waiter", 8, [&] {
        LARGE_INTEGER timeout = relative_ms(100);
        got = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // Stops the clock 1 ms short of the time-out, with the waiter still blocked. If the time-out
    // stayed queued after the event is set, the next run would move the clock on to 100 ms.
    kernel.run_for(ms(99));
    KeSetEvent(&event, 0, FALSE);
    kernel.run_until_idle();
    EXPECT_EQ(got, STATUS_SUCCESS);
    EXPECT_EQ(kernel.uptime(), ms(99)); // the time-out was taken back
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndPassesOnAtLastRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    spawn("owner", 9, [&] {
        KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        // Parks the owner with the mutex held twice, so that the lower-priority thread gets to run
        // and queue up behind it.
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("owner releases once");
        // Brings the hold count from two to one, so the mutex still belongs to this thread and the
        // other one must stay out of the trace.
        KeReleaseMutex(&mutex, FALSE);
        LARGE_INTEGER zero{};
        KeDelayExecutionThread(KernelMode, FALSE, &zero);
        trace.push_back("owner releases again");
        KeReleaseMutex(&mutex, FALSE);
    });
    spawn("other", 8, [&] {
        KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("other owns");
        KeReleaseMutex(&mutex, FALSE);
    });
    kernel.run_until_idle();
    KeSetEvent(&go, 0, FALSE);
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"owner releases once", "owner releases again",
                                               "other owns"}));
    // A state of 1 means the mutex is free: both threads have given up every hold they took.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(DispatcherTest, AlertableWaitEndsWithAlerted) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    NTSTATUS got = STATUS_UNSUCCESSFUL;
    PKTHREAD waiter = spawn("waiter", 8, [&] {
        // The TRUE makes the wait alertable. The event is never set and there is no time-out, so
        // the alert is the only thing that ends this wait.
        got = KeWaitForSingleObject(&never, Executive, KernelMode, TRUE, nullptr);
    });
    kernel.run_until_idle();
    kernel.alert(waiter);
    kernel.run_until_idle();
    EXPECT_EQ(got, STATUS_ALERTED);
}

TEST_F(DispatcherTest, ManyObjectsNeedACallersWaitBlockArray) {
    // More than the three objects a thread's built-in wait blocks can serve, so the caller has to
    // supply an array with one block per object.
    constexpr int kCount = 5;
    KEVENT events[kCount];
    PVOID objects[kCount];
    for (int i = 0; i < kCount; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    // The wait uses this storage for as long as it lasts, so the array must outlive it; it belongs
    // to the test body, not to the thread's lambda.
    KWAIT_BLOCK blocks[kCount];
    NTSTATUS got = STATUS_UNSUCCESSFUL;
    spawn("waiter", 8, [&] {
        got = KeWaitForMultipleObjects(kCount, objects, WaitAny, Executive, KernelMode, FALSE,
                                       nullptr, blocks);
    });
    kernel.run_until_idle();
    // Signals the last of the five, so the returned index has to count right to the end of the
    // array: 4.
    KeSetEvent(&events[4], 0, FALSE);
    kernel.run_until_idle();
    EXPECT_EQ(got, STATUS_WAIT_0 + 4);
}

} // namespace
} // namespace orva::kernel::testing
