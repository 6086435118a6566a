// Each driver fault the kernel must catch, on the smallest fixture that
// commits it.
#include "kernel_fixture.h"

namespace orva::kernel::testing {
namespace {

// A fault committed inside a thread or a DPC surfaces only while the machine runs, so those tests
// go through expect_bug_check(). A fault committed by a call in the test body throws BugCheck at
// that call and is caught on the spot.
class BugCheckTest : public KernelTest {};

TEST_F(BugCheckTest, BlockingWaitAtDispatchLevel) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    spawn("faulty", 8, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The time-out is not zero, so the wait would have to block on an event that nobody sets.
        // That is what the raised IRQL forbids; a zero time-out is only a poll, as the next test
        // shows.
        LARGE_INTEGER timeout = relative_ms(10);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    BugCheck stop = expect_bug_check();
    EXPECT_EQ(stop.code(), IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_NE(stop.rule().find("DISPATCH_LEVEL"), std::string::npos);
    // The state text must name the running thread, so a stop can be traced to the code that caused
    // it.
    EXPECT_NE(stop.state().find("\"faulty\""), std::string::npos);
}

TEST_F(BugCheckTest, ZeroTimeoutPollAtDispatchLevelIsAllowed) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KDPC dpc;
    // The routine has no captures, because it must convert to a plain function pointer; the event
    // reaches it through the context argument instead. Its address stays valid since the DPC runs
    // before this function returns.
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            LARGE_INTEGER zero{};
            EXPECT_EQ(KeWaitForSingleObject(context, Executive, KernelMode, FALSE, &zero),
                      STATUS_TIMEOUT);
        },
        &event);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_EQ(kernel.run_until_idle(), RunResult::Idle);
}

TEST_F(BugCheckTest, BlockingWaitInADpc) {
    // Static, so that the captureless DPC routine can name it directly; the context argument stays
    // null here.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID, PVOID, PVOID) {
            // A null time-out means waiting without limit, so this can never count as a poll.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_EQ(expect_bug_check().code(), IRQL_NOT_LESS_OR_EQUAL);
}

// Out of order is valid as long as each release restores an IRQL the
// locks still held allow: the first lock released gets the second's old
// IRQL (DISPATCH_LEVEL), the last one the first's.
TEST_F(BugCheckTest, SpinLocksReleasedOutOfOrderWithTheirIrqlsSwapped) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    spawn("valid", 8, [&] {
        KIRQL old_a, old_b;
        KeAcquireSpinLock(&a, &old_a);
        KeAcquireSpinLock(&b, &old_b);
        KeReleaseSpinLock(&a, old_b);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeReleaseSpinLock(&b, old_a);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    EXPECT_EQ(kernel.run_until_idle(), RunResult::Idle);
}

TEST_F(BugCheckTest, SpinLockReleasedOutOfOrderToAnIrqlTheOtherLockForbids) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    spawn("faulty", 8, [&] {
        KIRQL old_a, old_b;
        KeAcquireSpinLock(&a, &old_a);
        KeAcquireSpinLock(&b, &old_b);
        // old_a is PASSIVE_LEVEL, the level from before either lock was taken. Restoring it here
        // would drop the IRQL below DISPATCH_LEVEL while b is still held. The bug check reports
        // the IRQL asked for first and the one the remaining lock needs second.
        KeReleaseSpinLock(&a, old_a);
    });
    BugCheck stop = expect_bug_check();
    EXPECT_EQ(stop.code(), IRQL_NOT_GREATER_OR_EQUAL);
    EXPECT_NE(stop.rule().find("the spin locks still held need"), std::string::npos);
    EXPECT_EQ(stop.parameters()[0], PASSIVE_LEVEL);
    EXPECT_EQ(stop.parameters()[1], DISPATCH_LEVEL);
}

TEST_F(BugCheckTest, SpinLockHeldAcrossAWait) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    spawn("faulty", 8, [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    });
    BugCheck stop = expect_bug_check();
    // Holding the lock also means running at DISPATCH_LEVEL, where a blocking wait is a fault by
    // itself. The rule text, not the code, shows that the held lock was recognised as the cause.
    EXPECT_NE(stop.rule().find("holding a spin lock"), std::string::npos);
}

TEST_F(BugCheckTest, SpinLockAcquiredTwice) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    spawn("faulty", 8, [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // The first acquire already raised the IRQL, so the variant that leaves it alone is the
        // right one for a second acquire. The only owner that could release the lock is the thread
        // asking for it, so the request could never be granted.
        KeAcquireSpinLockAtDpcLevel(&lock);
    });
    EXPECT_EQ(expect_bug_check().code(), SPIN_LOCK_ALREADY_OWNED);
}

TEST_F(BugCheckTest, DpcReturningWithALockHeld) {
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The check comes when the routine returns, and it uses the same code as a second acquire
    // although the lock was taken only once.
    EXPECT_EQ(expect_bug_check().code(), SPIN_LOCK_ALREADY_OWNED);
}

TEST_F(BugCheckTest, PoolBlockFreedTwice) {
    spawn("faulty", 8, [] {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 32, make_tag("Wdm "));
        ExFreePool(block);
        ExFreePool(block);
    });
    BugCheck stop = expect_bug_check();
    EXPECT_EQ(stop.code(), BAD_POOL_CALLER);
    EXPECT_NE(stop.rule().find("freed twice"), std::string::npos);
}

TEST_F(BugCheckTest, PoolBlockFreedWithTheWrongTag) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 32, make_tag("Wdm "));
    try {
        ExFreePoolWithTag(block, make_tag("Xyz "));
        FAIL() << "no bug check";
    } catch (const BugCheck& stop) {
        EXPECT_EQ(stop.code(), BAD_POOL_CALLER);
        EXPECT_NE(stop.rule().find("'Wdm ' was freed with the tag 'Xyz '"), std::string::npos);
    }
    // The refused free must leave the block allocated, so freeing it with its own tag still works.
    ExFreePoolWithTag(block, make_tag("Wdm "));
}

TEST_F(BugCheckTest, PoolLeftAllocatedAtUnloadIsReportedByTagAndSite) {
    PVOID kept = nullptr;
    {
        // Allocations made while this scope lives are charged to SAMPLE. The block tagged 'Othr'
        // is allocated after the scope ends and must therefore stay out of the report.
        ModuleScope driver(kernel, "SAMPLE");
        kept = ExAllocatePoolWithTag(NonPagedPool, 400, make_tag("Wdm "));
        ExAllocatePoolWithTag(NonPagedPool, 100, make_tag("Wdm ")); // the leak
        PVOID freed = ExAllocatePoolWithTag(NonPagedPool, 8, make_tag("Tmp "));
        ExFreePool(freed);
    }
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, make_tag("Othr"));
    try {
        kernel.check_module_unload("SAMPLE");
        FAIL() << "no bug check";
    } catch (const BugCheck& stop) {
        EXPECT_EQ(stop.code(), DRIVER_VERIFIER_DETECTED_VIOLATION);
        EXPECT_EQ(stop.parameters()[0], 0x62u);
        EXPECT_NE(stop.rule().find("SAMPLE unloaded with pool still allocated"), std::string::npos);
        // The two blocks left over share a tag but come from different source lines, so they are
        // reported by site: 400 bytes in 1 block, not 500 bytes in 2. The third block was freed
        // inside the scope and no longer counts.
        EXPECT_NE(stop.rule().find("'Wdm ' 400 bytes in 1 block at "), std::string::npos);
        EXPECT_NE(stop.rule().find("bugcheck_test.cpp:"), std::string::npos);
        EXPECT_EQ(stop.rule().find("Othr"), std::string::npos);
    }
    for (const PoolBlockInfo& block : kernel.pool().outstanding("SAMPLE")) {
        EXPECT_EQ(block.module, std::string("SAMPLE"));
    }
    ExFreePool(kept);
    ExFreePool(other);
}

TEST_F(BugCheckTest, DpcInitialisedWhileQueued) {
    KDPC dpc;
    auto routine = [](PKDPC, PVOID, PVOID, PVOID) {};
    KeInitializeDpc(&dpc, routine, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    try {
        // Nothing has run the machine since the insert, so the DPC is still in the queue when it
        // is initialised again.
        KeInitializeDpc(&dpc, routine, nullptr);
        FAIL() << "no bug check";
    } catch (const BugCheck& stop) {
        EXPECT_EQ(stop.code(), TIMER_OR_DPC_INVALID);
    }
}

// Windows raises STATUS_SEMAPHORE_LIMIT_EXCEEDED; unhandled in a system
// thread it stops the machine as SYSTEM_THREAD_EXCEPTION_NOT_HANDLED.
TEST_F(BugCheckTest, SemaphoreReleasedPastItsLimitRaisesTheLimitException) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 2);
    // The count starts at 1 with a limit of 2; releasing 2 more would give 3.
    spawn("faulty", 8, [&] { KeReleaseSemaphore(&semaphore, 0, 2, FALSE); });
    BugCheck stop = expect_bug_check();
    EXPECT_EQ(stop.code(), SYSTEM_THREAD_EXCEPTION_NOT_HANDLED);
    EXPECT_EQ(stop.parameters()[0], static_cast<ULONG>(STATUS_SEMAPHORE_LIMIT_EXCEEDED));
    EXPECT_NE(stop.rule().find("STATUS_SEMAPHORE_LIMIT_EXCEEDED"), std::string::npos);
    // The refused release adds nothing, not even the one unit that would have fitted: the count is
    // still 1.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

TEST_F(BugCheckTest, MutexReleasedByAnotherThread) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    spawn("owner", 9, [&] {
        KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        // Keeps the owner alive with the mutex held. If it returned here, the machine would stop
        // for a thread ending with a mutex instead.
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    // Priority 8 against the owner's 9 makes this thread run second, when the mutex already has an
    // owner.
    spawn("thief", 8, [&] { KeReleaseMutex(&mutex, FALSE); });
    EXPECT_EQ(expect_bug_check().code(), THREAD_NOT_MUTEX_OWNER);
}

TEST_F(BugCheckTest, ThreadEndingOwningAMutexAndOneThatReleasedItsOwn) {
    KMUTEX kept, released;
    KeInitializeMutex(&kept, 0);
    KeInitializeMutex(&released, 0);
    spawn("tidy", 9, [&] {
        // Two acquires need two releases. This thread runs first and ends without a bug check,
        // which shows that a recursive mutex fully released is no longer counted against its
        // thread.
        for (int i = 0; i < 2; ++i) {
            KeWaitForMutexObject(&released, Executive, KernelMode, FALSE, nullptr);
        }
        KeReleaseMutex(&released, FALSE);
        KeReleaseMutex(&released, FALSE);
    });
    // The thread pointer is kept because the bug check must carry it as its first parameter, with
    // the mutex as the second. Taking and releasing the other mutex first shows that only the one
    // still owned is reported.
    PKTHREAD faulty = spawn("faulty", 8, [&] {
        KeWaitForMutexObject(&released, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&released, FALSE);
        KeWaitForMutexObject(&kept, Executive, KernelMode, FALSE, nullptr);
    });
    BugCheck stop = expect_bug_check();
    EXPECT_EQ(stop.code(), THREAD_TERMINATE_HELD_MUTEX);
    EXPECT_EQ(stop.parameters()[0], reinterpret_cast<ULONG_PTR>(faulty));
    EXPECT_EQ(stop.parameters()[1], reinterpret_cast<ULONG_PTR>(&kept));
    EXPECT_NE(stop.rule().find("\"faulty\""), std::string::npos);
}

TEST_F(BugCheckTest, DriverCalledBugCheckAndTheMachineStaysStopped) {
    spawn("faulty", 8, [] { KeBugCheckEx(0xDEAD, 1, 2, 3, 4); });
    BugCheck stop = expect_bug_check();
    EXPECT_EQ(stop.code(), 0xDEADu);
    EXPECT_EQ(stop.parameters(), (std::array<ULONG_PTR, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(kernel.crashed());
    // A crashed machine does not resume: running it again throws once more instead of returning a
    // result.
    EXPECT_THROW(kernel.run_until_idle(), BugCheck);
}

TEST_F(BugCheckTest, ThreadEndingWithALockHeld) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    spawn("faulty", 8, [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
    });
    // The same code as for a DPC that returns holding a lock, here raised when a thread's body
    // returns.
    EXPECT_EQ(expect_bug_check().code(), SPIN_LOCK_ALREADY_OWNED);
}

} // namespace
} // namespace orva::kernel::testing
