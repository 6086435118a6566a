// Two 64 kbit/s channels through a USB terminal adapter: the call tests'
// machine with an ISAC/HSCX board (alpha) and a USB terminal adapter
// (beta), two transparent calls from the adapter to the board, one on each
// B channel, each application keeping DATA_B3_REQs of 2,048 octets in
// flight on both each way. An iteration runs one virtual second; 60 of them
// are measured.
//
// Counters: "goodput_to_board" and "goodput_to_adapter", the octets taken
// each way as a ratio to the two channels' line rate (16,000 octets a
// second); "conf_latency_ms", the virtual time from a DATA_B3_REQ to its
// DATA_B3_CONF at the adapter's application, by Little's law from the
// blocks in flight and the adapter's goodput out; "host_cpu_ms_per_virtual_s",
// the process's CPU per virtual second.
#include "two_calls.h"

#include <benchmark/benchmark.h>

namespace {

using namespace orva::test;
using orva::bench::kBlock;
using orva::bench::kInFlight;

constexpr double kLineOctetsPerSecond = 2 * 8000.0;

// The board and the adapter; the adapter calls once its dialogue has
// reached its online state for its listening application.
class Bench : public orva::bench::TwoCalls {
  public:
    Bench() : TwoCalls(two_board_machine(kIsacHscx, kUsbTa, "bus"), "ta-calls-bench") {}
    bool connect() {
        rig().run_ms(9000, 50);
        return TwoCalls::connect(beta, "11");
    }
};

void BM_TwoChannelsThroughTheAdapter(benchmark::State& state) {
    Bench bench;
    if (!bench.ready() || !bench.connect()) {
        state.SkipWithError("the calls did not come up");
        return;
    }
    const auto m = bench.measure(state);
    const double s = m.seconds;
    const double to_board = static_cast<double>(m.to_alpha) / s;
    const double to_adapter = static_cast<double>(m.to_beta) / s;
    const double adapter_out = static_cast<double>(m.confs_beta) * kBlock / s;
    state.counters["goodput_to_board"] = to_board / kLineOctetsPerSecond;
    state.counters["goodput_to_adapter"] = to_adapter / kLineOctetsPerSecond;
    state.counters["conf_latency_ms"] =
        adapter_out > 0 ? kInFlight * 2.0 * kBlock / adapter_out * 1e3 : 0;
    state.counters["host_cpu_ms_per_virtual_s"] = s > 0 ? m.cpu * 1e3 / s : 0;
}
BENCHMARK(BM_TwoChannelsThroughTheAdapter)->Unit(benchmark::kMillisecond)->Iterations(60);

} // namespace

BENCHMARK_MAIN();
