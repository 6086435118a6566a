/*
 * Checks timers, delays and stalls against the kernel's virtual clock, which counts in units of
 * 100 ns. An expiry queues the timer's DPC, the DPC notes the uptime in `expiries`, and the test
 * compares that list with the exact times after running the kernel to idle or to a set uptime. A
 * second fixture drives the clock from a wall time that the test moves by hand.
 */
#include "kernel_fixture.h"

namespace orva::kernel::testing {
namespace {

class TimerTest : public KernelTest {
  public:
    static void record_expiry(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<TimerTest*>(context);
        self->expiries.push_back(self->kernel.uptime());
    }

    // The timer is a notification timer, so it stays signaled after it expires; several tests read
    // that state.
    void SetUp() override {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &TimerTest::record_expiry, this);
    }

    KTIMER timer;
    KDPC dpc;
    std::vector<std::int64_t> expiries;
};

TEST_F(TimerTest, LongTimerFiresAtExactlyItsVirtualTimeInFastMode) {
    EXPECT_FALSE(KeSetTimer(&timer, relative_ms(180'000), &dpc));
    EXPECT_EQ(kernel.run_until_idle(), RunResult::Idle);
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0], 180 * kUnitsPerSecond);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

// A run bounded in time ends at the bound while a timer is still due
// beyond it, and as idle, at the last expiry, once nothing is left.
TEST_F(TimerTest, RunUntilIdleOrAnUptimeEndsAtWhicheverComesFirst) {
    KeSetTimer(&timer, relative_ms(5'000), &dpc);
    EXPECT_EQ(kernel.run_until_idle_or(ms(2'000)), RunResult::TimeLimit);
    EXPECT_EQ(kernel.uptime(), ms(2'000));
    EXPECT_TRUE(expiries.empty());
    EXPECT_EQ(kernel.run_until_idle_or(ms(10'000)), RunResult::Idle);
    EXPECT_EQ(kernel.uptime(), ms(5'000));
    EXPECT_EQ(expiries, (std::vector<std::int64_t>{ms(5'000)}));
    // run_until goes on to its time even when idle.
    EXPECT_EQ(kernel.run_until(ms(7'000)), RunResult::TimeLimit);
    EXPECT_EQ(kernel.uptime(), ms(7'000));
}

TEST_F(TimerTest, AbsoluteDueTimeIsSystemTime) {
    LARGE_INTEGER due;
    // A positive due time is absolute system time, a negative one relative. The uptime is 0 here,
    // so this is the boot time plus 1500 ms.
    due.QuadPart = kernel.system_time() + ms(1500);
    KeSetTimer(&timer, due, &dpc);
    kernel.run_until_idle();
    EXPECT_EQ(expiries, (std::vector<std::int64_t>{ms(1500)}));
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, kDefaultBootTime + ms(1500));
}

TEST_F(TimerTest, CancelBeforeExpiryStopsItAndSaysItWasSet) {
    KeSetTimer(&timer, relative_ms(100), &dpc);
    kernel.run_for(ms(50));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    kernel.run_until_idle();
    EXPECT_TRUE(expiries.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(TimerTest, CancelAfterExpirySaysItWasNoLongerSet) {
    KeSetTimer(&timer, relative_ms(100), &dpc);
    // A timer due exactly at the end of the run still expires in it, and its DPC runs too. The
    // cancel then finds nothing set and leaves the timer signaled.
    kernel.run_for(ms(100));
    EXPECT_EQ(expiries.size(), 1u);
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

// The expiry queues the DPC; cancelling then leaves the DPC queued, which is
// why a timer's user must check that the expiry is still wanted.
TEST_F(TimerTest, CancelBetweenExpiryAndItsDpcLeavesTheDpcQueued) {
    KeSetTimer(&timer, relative_ms(10), &dpc);
    // The flags start as the opposite of what is expected, so the test also fails if the DPC never
    // runs.
    struct Canceller {
        TimerTest* test;
        bool cancelled = true;
        bool dpc_was_queued = false;
    } canceller{this};
    KDPC cancel_dpc;
    KeInitializeDpc(
        &cancel_dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* c = static_cast<Canceller*>(context);
            c->cancelled = KeCancelTimer(&c->test->timer);
            c->dpc_was_queued = c->test->kernel.dpc_queued(&c->test->dpc);
        },
        &canceller);
    // At 10 ms the timer's DPC is queued first. High importance puts this one ahead of it, which
    // makes the cancel run in the gap between the expiry and the timer's DPC.
    KeSetImportanceDpc(&cancel_dpc, HighImportance);
    // A device event at the same instant, after the expiry, queues a DPC
    // ahead of the timer's own.
    struct Device : ClockEntry {
        PKDPC dpc;
    } device;
    device.kind = ClockKind::Hardware;
    device.dpc = &cancel_dpc;
    device.fire = [](ClockEntry* e) {
        KeInsertQueueDpc(static_cast<Device*>(e)->dpc, nullptr, nullptr);
    };
    kernel.arm(device, ms(10));
    kernel.run_until_idle();
    // FALSE because the timer had already expired; its DPC stays queued and still records the
    // expiry.
    EXPECT_FALSE(canceller.cancelled);
    EXPECT_TRUE(canceller.dpc_was_queued);
    EXPECT_EQ(expiries.size(), 1u);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    // The period is in milliseconds: 5, 25, 45 and 65 fall within the 70 ms run, 85 does not. The
    // timer counts as set between expiries, so the cancel returns TRUE, and the run to idle can
    // then end.
    KeSetTimerEx(&timer, relative_ms(5), 20, &dpc);
    kernel.run_until(ms(70));
    EXPECT_EQ(expiries, (std::vector<std::int64_t>{ms(5), ms(25), ms(45), ms(65)}));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_EQ(kernel.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(expiries.size(), 4u);
}

TEST_F(TimerTest, ResettingASetTimerMovesIt) {
    KeSetTimer(&timer, relative_ms(10), &dpc);
    // TRUE, as the timer was set. The new time replaces the old, so nothing comes at 10 ms.
    EXPECT_TRUE(KeSetTimer(&timer, relative_ms(30), &dpc));
    kernel.run_until_idle();
    EXPECT_EQ(expiries, (std::vector<std::int64_t>{ms(30)}));
}

TEST_F(TimerTest, ThreadsCanWaitOnTimers) {
    KTIMER sync;
    KeInitializeTimerEx(&sync, SynchronizationTimer);
    std::int64_t woke = 0;
    spawn("waiter", 8, [&] {
        KeSetTimer(&sync, relative_ms(40), nullptr);
        KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr);
        woke = kernel.uptime();
    });
    kernel.run_until_idle();
    EXPECT_EQ(woke, ms(40));
    EXPECT_FALSE(KeReadStateTimer(&sync)); // a synchronization timer resets on wake
}

TEST_F(TimerTest, TimersDueTogetherFireInTheOrderTheyWereSet) {
    KTIMER second;
    KDPC second_dpc;
    KeInitializeTimer(&second);
    KeInitializeDpc(
        &second_dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            // -1 marks the second timer's entry. `timer` was initialized first but set last, so
            // the result shows that the order of setting counts.
            static_cast<TimerTest*>(context)->expiries.push_back(-1);
        },
        this);
    KeSetTimer(&second, relative_ms(10), &second_dpc);
    KeSetTimer(&timer, relative_ms(10), &dpc);
    kernel.run_until_idle();
    EXPECT_EQ(expiries, (std::vector<std::int64_t>{-1, ms(10)}));
}

TEST_F(TimerTest, StallAdvancesTimeRunningDevicesTimersAndDpcsOnTheWay) {
    struct Device : ClockEntry {
        std::vector<std::int64_t>* seen;
    } device;
    device.kind = ClockKind::Hardware;
    device.seen = &expiries;
    device.fire = [](ClockEntry* e) {
        // A negative time marks a device event among the timer's expiries. The lambda captures
        // nothing, so it reaches the kernel through Kernel::current().
        static_cast<Device*>(e)->seen->push_back(-Kernel::current().uptime());
    };
    KeSetTimer(&timer, relative_ms(1), &dpc);
    kernel.arm(device, ms(2));
    spawn("spinner", 8, [&] {
        KeStallExecutionProcessor(5000);
        trace.push_back("stalled until " + std::to_string(kernel.uptime()));
    });
    kernel.run_until_idle();
    // The timer's DPC and the device event came during the stall, each at
    // its own time, as the spinning thread is at PASSIVE_LEVEL.
    EXPECT_EQ(expiries, (std::vector<std::int64_t>{ms(1), -ms(2)}));
    EXPECT_EQ(trace, (std::vector<std::string>{"stalled until 50000"}));
}

TEST_F(TimerTest, TickCountFollowsTheTimeIncrement) {
    kernel.run_for(ms(1000));
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // 1000 ms are 10,000,000 units, which is exactly 64 ticks of 156,250, so the product has no
    // remainder to lose.
    EXPECT_EQ(ticks.QuadPart * KeQueryTimeIncrement(), 64 * 156'250);
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(ms(1000)));
}

TEST_F(TimerTest, DelayExecutionSleepsForItsInterval) {
    std::int64_t woke = 0;
    spawn("sleeper", 8, [&] {
        // 333 ms is no multiple of the 15.625 ms tick, so the exact wake time shows that delays
        // are not rounded to ticks.
        LARGE_INTEGER interval = relative_ms(333);
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        woke = kernel.uptime();
    });
    kernel.run_until_idle();
    EXPECT_EQ(woke, ms(333));
}

TEST_F(TimerTest, RemoveQueueDpcTakesItBack) {
    // Outside a running thread the DPC stays queued until the kernel runs, which leaves time to
    // take it back.
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    kernel.run_until_idle();
    EXPECT_TRUE(expiries.empty());
}

// A paced machine whose host wakes late: its wall clock (the test's own)
// jumps 10 ms at once. Each expiry of a 1 ms periodic timer still runs at
// its own time, in order, and the thread its DPC wakes runs at that time
// too, before the clock moves on.
std::int64_t paced_wall_ns = 0;

class PacedTimerTest : public KernelTest {
  public:
    PacedTimerTest() {
        kernel.set_wall_clock([] { return paced_wall_ns; });
        kernel.set_clock_mode(ClockMode::Paced);
    }

    static void wake(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<PacedTimerTest*>(context);
        self->expiries.push_back(self->kernel.uptime());
        // The event holds one signal at most, so if the clock moved on before the reader ran, two
        // expiries would merge and `woken` would come out short.
        KeSetEvent(&self->tick, 0, FALSE);
    }

    void SetUp() override {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &PacedTimerTest::wake, this);
        KeInitializeEvent(&tick, SynchronizationEvent, FALSE);
    }

    KTIMER timer;
    KDPC dpc;
    KEVENT tick;
    std::vector<std::int64_t> expiries;
    std::vector<std::int64_t> woken;
};

TEST_F(PacedTimerTest, ALateHostStillRunsEachDueEntryAtItsOwnTime) {
    bool stop = false;
    spawn("reader", 20, [&] {
        while (!stop) {
            KeWaitForSingleObject(&tick, Executive, KernelMode, FALSE, nullptr);
            woken.push_back(kernel.uptime());
        }
    });
    KeSetTimerEx(&timer, relative_ms(1), 1, &dpc);
    // 10,000,000 ns, all before the run starts, so ten expiries are already due by the wall clock
    // when run_until begins.
    paced_wall_ns += 10'000'000;
    EXPECT_EQ(kernel.run_until(ms(10)), RunResult::TimeLimit);
    std::vector<std::int64_t> each_ms;
    for (int i = 1; i <= 10; ++i) {
        each_ms.push_back(ms(i));
    }
    EXPECT_EQ(expiries, each_ms);
    EXPECT_EQ(woken, each_ms);
    paced_wall_ns += 2'000'000;
    EXPECT_EQ(kernel.run_until(ms(12)), RunResult::TimeLimit);
    EXPECT_EQ(expiries.size(), 12u);
    // Set before the event, because the reader looks at it only after a wait. The reader uses this
    // local, so it is woken once more to let it leave its loop.
    stop = true;
    KeCancelTimer(&timer);
    KeSetEvent(&tick, 0, FALSE);
    kernel.run_until(ms(12));
}

} // namespace
} // namespace orva::kernel::testing
