// What a kernel call makes due happens as it returns, as on a uniprocessor
// Windows: a readied thread of higher priority runs at once, DPCs run as
// the IRQL falls below DISPATCH_LEVEL, interrupts come at every call below
// their level and within stalls; and with schedule exploration on, the
// calls are seeded preemption points.
#include "kernel_fixture.h"

#include <fmt/format.h>

#include <set>

namespace orva::kernel::testing {
namespace {

class PreemptionTest : public KernelTest {};

// The objects a thread of higher priority waits on, and the call that
// releases each (a mutex from its owner).
struct Objects {
    KEVENT event;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
};

// `object` gives what the waiter waits on and `release` signals it, passing `wait` through to the
// kernel call, so one test body serves the whole table.
struct Release {
    const char* name;
    void* (*object)(Objects&);
    void (*release)(Objects&, BOOLEAN wait);
};

const Release kReleases[] = {
    {"event", [](Objects& o) -> void* { return &o.event; },
     [](Objects& o, BOOLEAN wait) { KeSetEvent(&o.event, 0, wait); }},
    {"semaphore", [](Objects& o) -> void* { return &o.semaphore; },
     [](Objects& o, BOOLEAN wait) { KeReleaseSemaphore(&o.semaphore, 0, 1, wait); }},
    {"mutex", [](Objects& o) -> void* { return &o.mutex; },
     [](Objects& o, BOOLEAN wait) { KeReleaseMutex(&o.mutex, wait); }},
};

// Runs the same two threads for each object and both values of Wait, each time on a new Kernel so
// that no state carries over. Where "waiter" lands in `order` shows whether the switch came inside
// the release or only inside the wait after it.
TEST(Preemption, AHigherPriorityWaiterRunsBeforeTheReleaseReturnsUnlessWaitIsTrue) {
    for (const Release& release : kReleases) {
        for (BOOLEAN wait : {FALSE, TRUE}) {
            SCOPED_TRACE(fmt::format("{} Wait={}", release.name, wait));
            Kernel machine;
            Objects objects;
            KeInitializeEvent(&objects.event, SynchronizationEvent, FALSE);
            KeInitializeSemaphore(&objects.semaphore, 0, 4);
            KeInitializeMutex(&objects.mutex, 0);
            KEVENT started;
            KeInitializeEvent(&started, NotificationEvent, FALSE);
            void* object = release.object(objects);
            std::vector<std::string> order;
            machine.create_thread("releaser", 8, [&] {
                // The mutex is taken in every pass, though only the mutex case releases it through
                // the table: a mutex can be released only by its owner, and the waiter must find
                // it held to block at all.
                KeWaitForSingleObject(&objects.mutex, Executive, KernelMode, FALSE, nullptr);
                machine.create_thread("waiter", 12, [&] {
                    KeSetEvent(&started, 0, FALSE);
                    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
                    order.push_back("waiter");
                    if (object == &objects.mutex) {
                        KeReleaseMutex(&objects.mutex, FALSE);
                    }
                });
                // Once this wait is over the waiter is blocked on `object`: it outranks the
                // releaser, so after setting `started` it keeps running until its own wait stops
                // it.
                KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
                release.release(objects, wait);
                order.push_back("release returned");
                LARGE_INTEGER zero{};
                // Wait TRUE promises that a wait follows. `started` is a notification event and
                // still set, so this wait needs no time of its own, yet the waiter of priority 12
                // gets the processor before it returns.
                KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, &zero);
                order.push_back("next wait returned");
                if (object != &objects.mutex) {
                    KeReleaseMutex(&objects.mutex, FALSE);
                }
            });
            machine.run_until_idle();
            EXPECT_FALSE(machine.crashed());
            EXPECT_EQ(order, wait ? (std::vector<std::string>{"release returned", "waiter",
                                                              "next wait returned"})
                                  : (std::vector<std::string>{"waiter", "release returned",
                                                              "next wait returned"}));
        }
    }
}

TEST_F(PreemptionTest, ATimerThatExpiresInAStallPreemptsTheStallingThread) {
    spawn("low", 4, [&] {
        spawn("high", 20, [&] {
            LARGE_INTEGER delay = relative_ms(1);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            trace.push_back(fmt::format("high at {} ms", kernel.uptime() / ms(1)));
        });
        // The argument is in microseconds, so the stall covers 0 to 3 ms. high, whose delay began
        // at 0, becomes ready at 1 ms and logs in the middle of it; the stall still ends at 3 ms
        // because high's few steps take no virtual time.
        KeStallExecutionProcessor(3000);
        trace.push_back(fmt::format("stall returned at {} ms", kernel.uptime() / ms(1)));
    });
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"high at 1 ms", "stall returned at 3 ms"}));
}

void record_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* trace = static_cast<std::vector<std::string>*>(context);
    trace->push_back(fmt::format("dpc at IRQL {}", KeGetCurrentIrql()));
}

TEST_F(PreemptionTest, DpcsRunAsTheIrqlFallsBelowDispatchLevel) {
    KDPC dpc;
    KeInitializeDpc(&dpc, &record_dpc, &trace);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    spawn("driver", 8, [&] {
        // The IRQL is below DISPATCH_LEVEL here, so the DPC runs before the call returns and its
        // line comes first. It is then off the queue, which lets the same KDPC be queued again
        // below.
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        trace.push_back("queued at PASSIVE_LEVEL");

        KIRQL old;
        // Taking the lock raises the IRQL to DISPATCH_LEVEL, which holds the DPC back until the
        // release restores `old`.
        KeAcquireSpinLock(&lock, &old);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        trace.push_back("queued under the lock");
        KeReleaseSpinLock(&lock, old);
        trace.push_back("lock released");

        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        trace.push_back("queued at DISPATCH_LEVEL");
        KeLowerIrql(old);
        trace.push_back("IRQL lowered");
    });
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"dpc at IRQL 2", "queued at PASSIVE_LEVEL",
                                               "queued under the lock", "dpc at IRQL 2",
                                               "lock released", "queued at DISPATCH_LEVEL",
                                               "dpc at IRQL 2", "IRQL lowered"}));
}

TEST_F(PreemptionTest, PendingInterruptsComeAtTheFirstCallBelowTheirLevelThenTheirDpc) {
    KDPC dpc;
    KeInitializeDpc(&dpc, &record_dpc, &trace);
    InterruptSource device;
    device.irql = 5;
    device.service = [&] {
        trace.push_back(fmt::format("isr at IRQL {}", KeGetCurrentIrql()));
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    };
    spawn("driver", 8, [&] {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        kernel.request_interrupt(device);
        // 7 is still above the device's level 5, so the interrupt stays pending.
        KeLowerIrql(7);
        trace.push_back("at IRQL 7");
        // Falling from 7 to 2 passes the device's level: the service routine runs inside this call
        // and queues its DPC, which must wait in turn because the level is now DISPATCH_LEVEL, not
        // below it.
        KeLowerIrql(DISPATCH_LEVEL);
        trace.push_back("at DISPATCH_LEVEL");
        KeLowerIrql(old);
        trace.push_back("at PASSIVE_LEVEL");
    });
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"at IRQL 7", "isr at IRQL 5", "at DISPATCH_LEVEL",
                                               "dpc at IRQL 2", "at PASSIVE_LEVEL"}));
}

// ------------------------------------------------------------------ exploration

// Two equal-priority threads that make kernel calls but never wait.
std::string preempted_order(Schedule schedule, std::uint64_t seed) {
    Kernel kernel(Config{.seed = seed, .schedule = schedule});
    std::string order;
    for (char name : {'a', 'b'}) {
        kernel.create_thread(std::string(1, name), 8, [&order, name] {
            for (int i = 0; i < 8; ++i) {
                order += name;
                // The tick count itself is not used; the call is there to give the kernel a point
                // at which exploration may switch threads. The letter is added before it, so the
                // string shows who ran between calls.
                LARGE_INTEGER ticks;
                KeQueryTickCount(&ticks);
            }
        });
    }
    kernel.run_until_idle();
    return order;
}

// Fifo ignores the seed: a makes its eight calls before b starts. With exploration one seed must
// repeat its order, and eight seeds must give at least three orders, which leaves room for some to
// coincide.
TEST(PreemptionPoints, SameSeedSameInterleavingOtherSeedAnotherAndNoneWithoutExploration) {
    EXPECT_EQ(preempted_order(Schedule::Fifo, 7), "aaaaaaaabbbbbbbb");
    EXPECT_EQ(preempted_order(Schedule::Fifo, 8), "aaaaaaaabbbbbbbb");
    EXPECT_EQ(preempted_order(Schedule::Explore, 42), preempted_order(Schedule::Explore, 42));
    std::set<std::string> seen;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        seen.insert(preempted_order(Schedule::Explore, seed));
    }
    EXPECT_GT(seen.size(), 2u);
}

// A count a thread and a periodic timer's DPC both increment; the thread
// reads it, makes a kernel call and writes it back, under the lock or not.
struct RaceFixture {
    static constexpr int kRounds = 40;
    KSPIN_LOCK lock = 0;
    LONG count = 0;
    KTIMER timer;
    KDPC dpc;
    int dpc_runs = 0;
    // Applies to thread() only; tick() takes the lock in either case.
    bool locked;

    explicit RaceFixture(bool use_lock) : locked(use_lock) {}

    static void tick(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<RaceFixture*>(context);
        KeAcquireSpinLockAtDpcLevel(&self->lock);
        ++self->count;
        KeReleaseSpinLockFromDpcLevel(&self->lock);
        // A periodic timer left set would keep the machine from going idle, so the 40th run
        // cancels it from its own DPC.
        if (++self->dpc_runs == kRounds) {
            KeCancelTimer(&self->timer);
        }
    }

    void thread() {
        for (int i = 0; i < kRounds; ++i) {
            KIRQL old = PASSIVE_LEVEL;
            if (locked) {
                KeAcquireSpinLock(&lock, &old);
            }
            // The gap between this read and the write back is where an increment can be lost. If
            // `count` is 5 and tick() runs inside the call, tick() makes it 6 and the thread
            // writes 6 again: one increment is gone. Under the lock the IRQL is DISPATCH_LEVEL, so
            // the DPC cannot come in between.
            const LONG seen = count;
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            count = seen + 1;
            if (locked) {
                KeReleaseSpinLock(&lock, old);
            }
            LARGE_INTEGER delay;
            // Negative means relative, in units of 100 ns. The delays cycle through 3, 3.5 and 4
            // ms, so the thread's rounds shift against the timer's period of 2 ms.
            delay.QuadPart = -(3 * kUnitsPerMillisecond + (i % 3) * kUnitsPerMillisecond / 2);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    }

    // The count that was lost, under `config`.
    static LONG lost(bool use_lock, const Config& config) {
        Kernel kernel(config);
        RaceFixture race(use_lock);
        KeInitializeTimer(&race.timer);
        KeInitializeDpc(&race.dpc, &RaceFixture::tick, &race);
        LARGE_INTEGER due;
        due.QuadPart = -2 * kUnitsPerMillisecond;
        KeSetTimerEx(&race.timer, due, 2, &race.dpc);
        kernel.create_thread("incrementer", 8, [&race] { race.thread(); });
        kernel.run_until_idle();
        // Both sides add 1 forty times, so an intact count is 80 and each overwritten increment
        // lowers it by one.
        return 2 * kRounds - race.count;
    }
};

TEST(PreemptionPoints, ExplorationFindsAnUnlockedCountWithinAHundredSeedsAndTheLockedOneHolds) {
    EXPECT_EQ(RaceFixture::lost(false, Config{}), 0) << "without exploration nothing is lost";
    std::uint64_t found = 0;
    // 0 stands for no seed found, which is why the seeds begin at 1. One losing seed is enough
    // here, while the locked count below has to hold for all hundred.
    for (std::uint64_t seed = 1; seed <= 100 && found == 0; ++seed) {
        if (RaceFixture::lost(false, Config{.seed = seed, .schedule = Schedule::Explore}) != 0) {
            found = seed;
        }
    }
    EXPECT_NE(found, 0u) << "no seed of 1 to 100 lost an increment";
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
        EXPECT_EQ(RaceFixture::lost(true, Config{.seed = seed, .schedule = Schedule::Explore}), 0)
            << "seed " << seed;
    }
}

} // namespace
} // namespace orva::kernel::testing
