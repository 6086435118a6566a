// Costs of the scheduler's basic moves, in fast mode. Each benchmark iteration
// does kBatch operations inside one run of the machine, so the figures are
// per operation (see the "per_op" counter).
#include "orva/kernel/kernel.h"

#include <benchmark/benchmark.h>

namespace {

using namespace orva::kernel;

constexpr int kBatch = 10'000;

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["per_op"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Two threads hand control back and forth through two synchronization
// events; each hand-over is one switch from a fiber that starts waiting to
// one that stops waiting.
void BM_FiberSwitch(benchmark::State& state) {
    Kernel kernel;
    struct Pair {
        KEVENT ping, pong;
        int remaining = 0;
    } pair;
    KeInitializeEvent(&pair.ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pair.pong, SynchronizationEvent, FALSE);
    auto player = [&pair](KEVENT* mine, KEVENT* other) {
        return [&pair, mine, other] {
            for (;;) {
                KeWaitForSingleObject(mine, Executive, KernelMode, FALSE, nullptr);
                if (--pair.remaining > 0) {
                    KeSetEvent(other, 0, FALSE);
                }
            }
        };
    };
    kernel.create_thread("ping", 8, player(&pair.ping, &pair.pong));
    kernel.create_thread("pong", 8, player(&pair.pong, &pair.ping));
    kernel.run_until_idle();
    for (auto _ : state) {
        pair.remaining = kBatch;
        KeSetEvent(&pair.ping, 0, FALSE);
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_FiberSwitch);

// A timer whose DPC sets it again 1 ms later: one set and one expiry per
// operation, the clock jumping between them.
void BM_TimerSetAndFire(benchmark::State& state) {
    Kernel kernel;
    struct Rearm {
        KTIMER timer;
        KDPC dpc;
        int remaining = 0;
    } rearm;
    KeInitializeTimer(&rearm.timer);
    KeInitializeDpc(
        &rearm.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* r = static_cast<Rearm*>(context);
            if (--r->remaining > 0) {
                LARGE_INTEGER due;
                due.QuadPart = -kUnitsPerMillisecond;
                KeSetTimer(&r->timer, due, &r->dpc);
            }
        },
        &rearm);
    for (auto _ : state) {
        rearm.remaining = kBatch;
        LARGE_INTEGER due;
        due.QuadPart = -kUnitsPerMillisecond;
        KeSetTimer(&rearm.timer, due, &rearm.dpc);
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_TimerSetAndFire);

// A DPC that queues itself again.
void BM_DpcQueueAndRun(benchmark::State& state) {
    Kernel kernel;
    struct Self {
        KDPC dpc;
        int remaining = 0;
    } self;
    KeInitializeDpc(
        &self.dpc,
        [](PKDPC dpc, PVOID context, PVOID, PVOID) {
            if (--static_cast<Self*>(context)->remaining > 0) {
                KeInsertQueueDpc(dpc, nullptr, nullptr);
            }
        },
        &self);
    for (auto _ : state) {
        self.remaining = kBatch;
        KeInsertQueueDpc(&self.dpc, nullptr, nullptr);
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_DpcQueueAndRun);

// A thread sets an event and waits on it: the wait is satisfied at once.
void BM_EventSetAndWait(benchmark::State& state) {
    Kernel kernel;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    int remaining = 0;
    kernel.create_thread("setter", 8, [&] {
        for (;;) {
            for (; remaining > 0; --remaining) {
                KeSetEvent(&event, 0, FALSE);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            LARGE_INTEGER tick;
            tick.QuadPart = -1;
            KeDelayExecutionThread(KernelMode, FALSE, &tick);
        }
    });
    kernel.run_for(1);
    for (auto _ : state) {
        remaining = kBatch;
        kernel.run_for(1);
    }
    report(state);
}
BENCHMARK(BM_EventSetAndWait);

// Kernel calls that make nothing due, in a thread with nothing else to do:
// a spin lock taken and given back, an interlocked insert and removal, and
// a read of the system time per operation. Each call ends in a call point
// that finds nothing to serve: this is the path every driver's everyday
// calls take.
void BM_IdleKernelCalls(benchmark::State& state) {
    Kernel kernel;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KSPIN_LOCK list_lock;
    KeInitializeSpinLock(&list_lock);
    LIST_ENTRY list;
    InitializeListHead(&list);
    LIST_ENTRY entry;
    LARGE_INTEGER time{};
    for (auto _ : state) {
        kernel.create_thread("caller", 8, [&] {
            for (int i = 0; i < kBatch; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                KeReleaseSpinLock(&lock, old);
                ExInterlockedInsertTailList(&list, &entry, &list_lock);
                benchmark::DoNotOptimize(ExInterlockedRemoveHeadList(&list, &list_lock));
                KeQuerySystemTime(&time);
                benchmark::DoNotOptimize(time);
            }
        });
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_IdleKernelCalls);

} // namespace

BENCHMARK_MAIN();
