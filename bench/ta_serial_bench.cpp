// Data through two serial terminal adapters of a Windows 98 machine (the
// call tests' serial pair, call_rig.h): alpha calls beta on one or both B
// channels (HDLC, so that only the applications' data crosses), each
// application keeping DATA_B3_REQs of 2,048 octets in flight on every
// logical connection each way, with both adapters and their ports at
// 230400 or 115200 baud. An iteration runs one virtual second; 30 of
// them are measured.
//
// Counters: "goodput_to_alpha" and "goodput_to_beta", the octets taken each
// way as a ratio to the serial ceiling (a character is 10 bits: 23,040
// octets a second at 230400, 11,520 at 115200), which the framing and the
// CAPI headers keep the data below; "channel_share", the octets taken each
// way as a ratio to what the channels carry (8,000 octets a second each);
// "lost_octets", the octets confirmed to a sender and not delivered to the
// other application once the queues have drained (0: where the channels
// carry more than the serial line, the line holds the applications back and
// loses nothing); "host_cpu_ms_per_virtual_s".
#include "once.h"
#include "two_calls.h"

#include <benchmark/benchmark.h>

namespace {

using namespace orva::test;
using orva::bench::kBlock;

class Bench : public orva::bench::TwoCalls {
  public:
    explicit Bench(std::uint32_t baud)
        : TwoCalls(serial_pair_machine(R"({ "type": "serial-ta", "baud": )" + std::to_string(baud) +
                                       " }"),
                   "ta-serial-bench") {}
    bool connect(std::size_t calls) {
        rig().run_ms(25000, 50);
        return TwoCalls::connect(alpha, "21", calls, b_protocol(0, 1, 0));
    }
};

void BM_SerialGoodput(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    const auto calls = static_cast<std::size_t>(state.range(1));
    Bench bench(baud);
    if (!bench.ready() || !bench.connect(calls)) {
        state.SkipWithError("the calls did not come up");
        return;
    }
    const auto m = bench.measure(state);
    const double s = m.seconds;
    const double ceiling = baud / 10.0;
    const double to_alpha = static_cast<double>(m.to_alpha) / s;
    const double to_beta = static_cast<double>(m.to_beta) / s;
    state.counters["goodput_to_alpha"] = to_alpha / ceiling;
    state.counters["goodput_to_beta"] = to_beta / ceiling;
    state.counters["channel_share"] =
        (to_alpha + to_beta) / (2.0 * 8000.0 * static_cast<double>(calls));
    // What was confirmed has left the sender; it all arrives once the
    // senders stop and the queues drain.
    bench.rig().run_ms(8000, 50);
    const double confirmed_alpha = static_cast<double>(bench.alpha.data_confs) * kBlock;
    const double confirmed_beta = static_cast<double>(bench.beta.data_confs) * kBlock;
    state.counters["lost_octets"] = (confirmed_alpha - static_cast<double>(bench.beta.octets_in)) +
                                    (confirmed_beta - static_cast<double>(bench.alpha.octets_in));
    state.counters["host_cpu_ms_per_virtual_s"] = s > 0 ? m.cpu * 1e3 / s : 0;
}
BENCHMARK(BM_SerialGoodput)
    ->ArgNames({"baud", "channels"})
    ->Args({230400, 1})
    ->Args({230400, 2})
    ->Args({115200, 1})
    ->Args({115200, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orva::bench::iterations(30));

} // namespace

BENCHMARK_MAIN();
