// The whole driver through the register-level chip models: a simulated PC
// with two IPAC boards on two lines of the exchange, an application on
// each (the call tests' rig).
//
// BM_TwoBChannelCall: two transparent calls from one board to the other,
// one on each B channel, each application keeping DATA_B3_REQs of 2,048
// octets in flight on both at 64 kbit/s each way. An iteration runs one
// virtual second; "virtual_s_per_s" is virtual time per host second, the
// octets taken each way a check that data flows.
//
// BM_IdleActivatedLine: both lines activated, no call; an iteration runs
// one virtual second, so the CPU time per iteration is the host CPU per
// virtual second of an idle line ("host_cpu_ms_per_virtual_s").
//
// The machine is shut down at the end as the call tests do; a bug check
// there (the driver's unload finding something left) is printed.
//
// Under callgrind, started with --collect-atstart=no, only the measured
// virtual seconds are collected (setup and shutdown are not): the
// instructions it counts over the iterations give the instructions per
// virtual second. A program cannot read callgrind's count itself, so no
// counter shows it; run
//
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=chip.cg
//       build/default/bench/chip_bench --benchmark_filter=BM_TwoBChannelCall
//
// (one command line) and divide the "Collected" instructions it prints by
// the 50 iterations; ORVA_BENCH_COUNT=instructions scripts/bench-compare
// counts the same.
#include "two_calls.h"

#include "orva/models/chips/siemens.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

using namespace orva::test;
using orva::bench::cpu_seconds;

// The two IPAC boards, and what the idle benchmark does with their lines.
class Bench : public orva::bench::TwoCalls {
  public:
    Bench() : TwoCalls(two_board_machine(kIpac, kIpac, "bus"), "chip-bench") {}

    bool connect() { return TwoCalls::connect(alpha, "21"); }
    void run_idle_second() { rig().run_ms(1000, 250); }
    void activate_lines() {
        for (const char* id : {"alpha", "beta"}) {
            if (auto* board =
                    dynamic_cast<orva::models::chips::siemens::SiemensBoard*>(pc().board(id))) {
                board->line()->activate_from_network();
            }
        }
        rig().run_ms(500, 10);
    }
    bool active() { return rig().context(0)->l1_state == 7 && rig().context(1)->l1_state == 7; }
};

void BM_TwoBChannelCall(benchmark::State& state) {
    Bench bench;
    if (!bench.ready() || !bench.connect()) {
        state.SkipWithError("the calls did not come up");
        return;
    }
    double host = 0, cpu = 0;
    std::int64_t seconds = 0;
    const std::uint64_t in_alpha = bench.alpha.octets_in, in_beta = bench.beta.octets_in;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = cpu_seconds();
        CALLGRIND_TOGGLE_COLLECT;
        bench.run_second_of_data();
        CALLGRIND_TOGGLE_COLLECT;
        host += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += cpu_seconds() - cpu_begin;
        ++seconds;
    }
    state.counters["virtual_s_per_s"] = host > 0 ? static_cast<double>(seconds) / host : 0;
    // The same by the CPU the process used, which a loaded host does not
    // blur.
    state.counters["virtual_s_per_cpu_s"] = cpu > 0 ? static_cast<double>(seconds) / cpu : 0;
    state.counters["octets_to_beta_per_s"] =
        static_cast<double>(bench.beta.octets_in - in_beta) / static_cast<double>(seconds);
    state.counters["octets_to_alpha_per_s"] =
        static_cast<double>(bench.alpha.octets_in - in_alpha) / static_cast<double>(seconds);
}
BENCHMARK(BM_TwoBChannelCall)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_IdleActivatedLine(benchmark::State& state) {
    Bench bench;
    if (!bench.ready()) {
        state.SkipWithError("the boards did not come up");
        return;
    }
    bench.activate_lines();
    if (!bench.active()) {
        state.SkipWithError("layer 1 did not come up");
        return;
    }
    double cpu = 0;
    std::int64_t seconds = 0;
    for (auto _ : state) {
        const double cpu_begin = cpu_seconds();
        CALLGRIND_TOGGLE_COLLECT;
        bench.run_idle_second();
        CALLGRIND_TOGGLE_COLLECT;
        cpu += cpu_seconds() - cpu_begin;
        ++seconds;
    }
    state.counters["host_cpu_ms_per_virtual_s"] =
        seconds > 0 ? cpu * 1e3 / static_cast<double>(seconds) : 0;
}
BENCHMARK(BM_IdleActivatedLine)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
