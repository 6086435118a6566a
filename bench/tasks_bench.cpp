// Costs of the task services of a passive adapter, in fast mode: a task
// buffer's round trip (allocate, post, run on the worker thread, free), a
// timer set in a buffer and fired through its DPC to the worker, and the
// bare allocation and freeing of a buffer. Each benchmark iteration does
// kBatch operations inside one run of the machine; "per_op" is the time of
// one operation.
#include "ks_buffer.h"
#include "orva100.h"

#include "orva/kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace isdnorva;
using orva::kernel::Kernel;

constexpr int kBatch = 10'000;
// Tasks posted before the poster waits for the worker to drain them; fewer
// than the free buffers of pool 0.
constexpr int kChunk = 100;

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["per_op"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One adapter context with its pools and a running worker thread.
struct Adapter {
    explicit Adapter(Kernel& kernel)
        : kernel(kernel), context(std::make_unique<ORVA100_Context>()) {
        kernel.create_thread("start", 8, [this] {
            preinit(context.get());
            sys_init(context.get());
            Start_Thread(context.get());
        });
        kernel.run_until_idle();
    }
    ~Adapter() {
        kernel.create_thread("stop", 8, [this] {
            Stop_Thread(context.get());
            release_buffer_pools(context.get());
        });
        kernel.run_until_idle();
    }
    Kernel& kernel;
    std::unique_ptr<ORVA100_Context> context;
};

struct RoundTrip {
    KEVENT go;
    KEVENT drained;
    int remaining = 0;
    int pending = 0;
} trip;

void free_task(ORVA100_Context* context, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    if (--trip.pending == 0) {
        KeSetEvent(&trip.drained, 0, FALSE);
    }
}

void BM_TaskRoundTrip(benchmark::State& state) {
    Kernel kernel;
    Adapter adapter(kernel);
    ORVA100_Context* context = adapter.context.get();
    KeInitializeEvent(&trip.go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&trip.drained, SynchronizationEvent, FALSE);
    kernel.create_thread("poster", 8, [context] {
        for (;;) {
            KeWaitForSingleObject(&trip.go, Executive, KernelMode, FALSE, nullptr);
            while (trip.remaining > 0) {
                trip.pending = kChunk;
                for (int i = 0; i < kChunk; ++i) {
                    PutTask(free_task, allocate_buffer(context, POOL_D));
                }
                trip.remaining -= kChunk;
                KeWaitForSingleObject(&trip.drained, Executive, KernelMode, FALSE, nullptr);
            }
        }
    });
    kernel.run_until_idle();
    for (auto _ : state) {
        trip.remaining = kBatch;
        KeSetEvent(&trip.go, 0, FALSE);
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_TaskRoundTrip);

// One task per wake of the worker: the poster waits for each task's end.
void ping_task(ORVA100_Context* context, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    KeSetEvent(&trip.drained, 0, FALSE);
}

void BM_TaskRoundTripOneByOne(benchmark::State& state) {
    Kernel kernel;
    Adapter adapter(kernel);
    ORVA100_Context* context = adapter.context.get();
    KeInitializeEvent(&trip.go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&trip.drained, SynchronizationEvent, FALSE);
    kernel.create_thread("poster", 8, [context] {
        for (;;) {
            KeWaitForSingleObject(&trip.go, Executive, KernelMode, FALSE, nullptr);
            for (; trip.remaining > 0; --trip.remaining) {
                PutTask(ping_task, allocate_buffer(context, POOL_D));
                KeWaitForSingleObject(&trip.drained, Executive, KernelMode, FALSE, nullptr);
            }
        }
    });
    kernel.run_until_idle();
    for (auto _ : state) {
        trip.remaining = kBatch;
        KeSetEvent(&trip.go, 0, FALSE);
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_TaskRoundTripOneByOne);

// The expiry routine sets the timer of its own buffer again 1 ms later.
int timer_remaining = 0;
void rearm_task(ORVA100_Context* context, KS_buffer* buffer) {
    if (--timer_remaining > 0) {
        set_timer(context, buffer, 1, rearm_task, 24);
    } else {
        deallocate_buffer(context, buffer);
    }
}

void BM_TimerSetAndFire(benchmark::State& state) {
    Kernel kernel;
    Adapter adapter(kernel);
    ORVA100_Context* context = adapter.context.get();
    for (auto _ : state) {
        timer_remaining = kBatch;
        kernel.create_thread("arm", 8,
                             [context] { set_timer(context, nullptr, 1, rearm_task, 24); });
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_TimerSetAndFire);

void BM_AllocateAndFree(benchmark::State& state) {
    Kernel kernel;
    Adapter adapter(kernel);
    ORVA100_Context* context = adapter.context.get();
    for (auto _ : state) {
        kernel.create_thread("pool", 8, [context] {
            for (int i = 0; i < kBatch; ++i) {
                KS_buffer* buffer = allocate_buffer(context, POOL_D);
                benchmark::DoNotOptimize(buffer);
                deallocate_buffer(context, buffer);
            }
        });
        kernel.run_until_idle();
    }
    report(state);
}
BENCHMARK(BM_AllocateAndFree);

} // namespace
BENCHMARK_MAIN();
