/*
 * Checks in which order the kernel runs what is due: interrupts, then DPCs, then threads by
 * priority and, among equals, in the order they became ready. The tests on the fixture set up
 * threads or requests, call run_until_idle and compare the trace the callbacks left. The others
 * build kernels of their own to compare seeded interleavings, to see that tearing a kernel down
 * unwinds its waiting threads, and to see that an object's destroy routine runs once.
 */
#include "kernel_fixture.h"

#include <set>

namespace orva::kernel::testing {
namespace {

class SchedulerTest : public KernelTest {};

TEST_F(SchedulerTest, InterruptThenDpcThenThreadAtEachSchedulingPoint) {
    KDPC dpc;
    InterruptSource irq;
    irq.irql = 5;
    irq.service = [&] {
        trace.push_back("isr@" + std::to_string(KeGetCurrentIrql()));
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    };
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            static_cast<SchedulerTest*>(context)->trace.push_back(
                "dpc@" + std::to_string(KeGetCurrentIrql()));
        },
        this);
    KEVENT wake;
    KeInitializeEvent(&wake, NotificationEvent, FALSE);
    spawn("waiter", 8, [&] {
        KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("thread@" + std::to_string(KeGetCurrentIrql()));
    });
    spawn("signaller", 8, [&] {
        // All three become due while this thread runs; none preempts it.
        KeSetEvent(&wake, 0, FALSE);
        // The request only marks the interrupt pending. No kernel call follows in this thread, so
        // it is served after the thread ends, then the DPC it queues, then the waiter readied
        // before both: the IRQL falls 5, 2, 0.
        kernel.request_interrupt(irq);
        trace.push_back("signaller done");
    });
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"signaller done", "isr@5", "dpc@2", "thread@0"}));
}

TEST_F(SchedulerTest, HigherInterruptFirstAndHighImportanceDpcFirst) {
    InterruptSource low, high;
    low.irql = 4;
    high.irql = 9;
    low.service = [&] { trace.push_back("irq4"); };
    high.service = [&] { trace.push_back("irq9"); };
    KDPC a, b;
    auto record = [](PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<std::vector<std::string>*>(context)->push_back("dpc");
    };
    KeInitializeDpc(&a, record, &trace);
    KeInitializeDpc(
        &b,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            static_cast<std::vector<std::string>*>(context)->push_back("high dpc");
        },
        &trace);
    KeSetImportanceDpc(&b, HighImportance);
    // No thread is running, so these requests pile up until run_until_idle and are then taken by
    // level, not by order of arrival.
    kernel.request_interrupt(low);
    kernel.request_interrupt(high);
    kernel.request_interrupt(high); // already pending: once
    EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&a, nullptr, nullptr));
    // Queued after a, yet run before it, because high importance puts a DPC at the head of the
    // queue. The second insert of a returned FALSE and changed nothing, so "dpc" appears once.
    EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"irq9", "irq4", "high dpc", "dpc"}));
}

TEST_F(SchedulerTest, AWithdrawnInterruptIsNotServedAndMayBeRequestedAgain) {
    InterruptSource first, second;
    first.service = [&] { trace.push_back("first"); };
    second.service = [&] { trace.push_back("second"); };
    kernel.request_interrupt(first);
    kernel.request_interrupt(second);
    kernel.withdraw_interrupt(first);
    kernel.withdraw_interrupt(first); // not pending: nothing to do
    EXPECT_FALSE(first.pending);
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"second"}));
    kernel.request_interrupt(first);
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"second", "first"}));
}

TEST_F(SchedulerTest, HighestPriorityFirstAndFifoAmongEquals) {
    for (auto [name, priority] : std::vector<std::pair<std::string, KPRIORITY>>{
             {"a8", 8}, {"b16", 16}, {"c31", 31}, {"d8", 8}, {"e16", 16}}) {
        spawn(name, priority, [this, name = name] { trace.push_back(name); });
    }
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"c31", "b16", "e16", "a8", "d8"}));
}

TEST_F(SchedulerTest, RaisedPriorityTakesEffectAtTheNextSchedulingPoint) {
    PKTHREAD low = spawn("low", 8, [&] { trace.push_back("low"); });
    spawn("boss", 20, [&] {
        spawn("mid", 12, [&] { trace.push_back("mid"); });
        // Returns the old priority, 8. At 15 low still ranks below boss at 20, which goes on, but
        // now comes before mid at 12, which would otherwise have run first.
        EXPECT_EQ(KeSetPriorityThread(low, 15), 8);
        trace.push_back("boss");
    });
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"boss", "low", "mid"}));
}

TEST_F(SchedulerTest, ZeroDelayYieldsToEqualPriority) {
    for (const char* name : {"a", "b"}) {
        spawn(name, 8, [this, name] {
            LARGE_INTEGER zero{};
            for (int i = 0; i < 2; ++i) {
                trace.push_back(std::string(name) + std::to_string(i));
                // A zero delay does not sleep; it puts the thread behind ready ones of its
                // priority. Without it a would take both its steps first: a0, a1, b0, b1.
                KeDelayExecutionThread(KernelMode, FALSE, &zero);
            }
        });
    }
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1"}));
}

// The pattern of the driver's worker threads: a run flag, a wake event, and
// one start/stop event that the thread signals when it runs and when it ends.
TEST_F(SchedulerTest, ThreadStartStopHandshake) {
    struct Worker {
        volatile LONG run = 0;
        KEVENT wake;
        // One event serves both signals because it is a synchronization event: the wait for the
        // start resets it, so the wait for the end cannot be satisfied by the start's signal.
        KEVENT start_stop;
        int passes = 0;
    } worker;
    KeInitializeEvent(&worker.wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&worker.start_stop, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    spawn("driver entry", 8, [&] {
        worker.run = 1;
        ASSERT_EQ(PsCreateSystemThread(
                      &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                      [](PVOID context) {
                          auto* w = static_cast<Worker*>(context);
                          KeSetPriorityThread(KeGetCurrentThread(), 27);
                          KeSetEvent(&w->start_stop, 0, FALSE);
                          // The flag is tested only between waits, so the pass that ends with it
                          // cleared is still counted: one for the first wake and one for the
                          // unload, 2 in all.
                          while (w->run) {
                              KeWaitForSingleObject(&w->wake, Executive, KernelMode, FALSE,
                                                    nullptr);
                              ++w->passes;
                          }
                          KeSetEvent(&w->start_stop, 0, FALSE);
                          PsTerminateSystemThread(STATUS_SUCCESS);
                      },
                      &worker),
                  STATUS_SUCCESS);
        KeWaitForSingleObject(&worker.start_stop, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("started");
        KeSetEvent(&worker.wake, 0, FALSE);
        LARGE_INTEGER delay = relative_ms(10);
        // Gives the worker time to consume the first wake. The event holds one signal at most, so
        // two sets without a wait between them would wake it once.
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // Unload: clear the flag, wake the thread, wait for its end.
        worker.run = 0;
        // The flag must be cleared before this; a worker woken first could still read 1 and wait
        // again for good.
        KeSetEvent(&worker.wake, 0, FALSE);
        KeWaitForSingleObject(&worker.start_stop, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("stopped");
        PVOID object = nullptr;
        // The end signal comes before PsTerminateSystemThread, so it does not prove that the
        // thread is gone; a wait on the thread object does. The reference and the handle are
        // separate claims on it, each given up once.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    });
    EXPECT_EQ(kernel.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(trace, (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(worker.passes, 2);
    for (PKTHREAD thread : kernel.threads()) {
        EXPECT_EQ(thread->State, ThreadState::Terminated) << thread->name;
    }
}

// Three equal-priority threads that yield between steps: the interleaving is
// the schedule.
std::string interleaving(Schedule schedule, std::uint64_t seed) {
    Config config;
    config.schedule = schedule;
    config.seed = seed;
    Kernel kernel(config);
    std::string order;
    for (char name : {'a', 'b', 'c'}) {
        kernel.create_thread(std::string(1, name), 8, [&order, name] {
            LARGE_INTEGER zero{};
            for (int i = 0; i < 6; ++i) {
                order += name;
                KeDelayExecutionThread(KernelMode, FALSE, &zero);
            }
        });
    }
    kernel.run_until_idle();
    return order;
}

TEST(ScheduleExploration, SameSeedSameScheduleOtherSeedOtherInterleaving) {
    EXPECT_EQ(interleaving(Schedule::Fifo, 1), "abcabcabcabcabcabc");
    const std::string first = interleaving(Schedule::Explore, 42);
    EXPECT_EQ(first, interleaving(Schedule::Explore, 42));
    std::set<std::string> seen;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        seen.insert(interleaving(Schedule::Explore, seed));
    }
    EXPECT_GT(seen.size(), 1u);
    // Whatever the seed, an order must contain all six steps of a: exploration may reorder steps
    // but not drop or repeat them.
    for (const std::string& order : seen) {
        EXPECT_EQ(std::count(order.begin(), order.end(), 'a'), 6);
    }
}

TEST(KernelLifetime, TearDownUnwindsWaitingThreads) {
    auto alive = std::make_shared<int>(0);
    {
        Kernel kernel;
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        kernel.create_thread("stuck", 8, [&never, alive] {
            auto held = alive; // released only if the stack is unwound
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        });
        kernel.run_until_idle();
        // The three owners are `alive` itself, the copy captured by the thread's lambda and `held`
        // on the blocked stack. Destroying the kernel has to release the last two.
        EXPECT_EQ(alive.use_count(), 3);
    }
    EXPECT_EQ(alive.use_count(), 1);
}

} // namespace
} // namespace orva::kernel::testing

namespace orva::kernel::testing {
namespace {

TEST(ObjectReferences, DestroyRunsOnceAndMayTakeReferencesMeanwhile) {
    Kernel kernel;
    int destroyed = 0;
    int object = 0;
    kernel.register_object(&object, "Sample", [&](void* self) {
        ++destroyed;
        // A close routine that briefly references the object it closes.
        kernel.reference_object(self);
        kernel.dereference_object(self);
    });
    // Registration gave the first reference and this adds a second, so only the second dereference
    // below runs the routine. Its own reference and dereference bring the count back to zero,
    // which must not start it again; afterwards the object is unknown and one more dereference is
    // a bug check.
    kernel.reference_object(&object);
    kernel.dereference_object(&object);
    EXPECT_EQ(destroyed, 0);
    kernel.dereference_object(&object);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(kernel.object_type(&object), nullptr);
    EXPECT_THROW(kernel.dereference_object(&object), BugCheck);
}

} // namespace
} // namespace orva::kernel::testing
