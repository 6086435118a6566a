// Cost of an online USB terminal adapter left idle: the machine of
// examples/isdnorva-usb-ta.json booted, its dialogue run to standby, the
// adapter opened (PC_ONLINE, both reads posted, the worker waking at least
// every 10 ms), then 180 virtual seconds per iteration. The counter
// "virtual_s_per_wall_s" is the rate the machine keeps.
#include "orva/pc/machine.h"
#include "orva/pc/simulated_pc.h"

#include "families.h"
#include "orvata.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

using namespace orva;

constexpr std::int64_t kIdleSeconds = 180;

// The machine's run directory, removed once the machine has gone.
struct RunDir {
    std::filesystem::path path;
    ~RunDir() { std::filesystem::remove_all(path); }
};

void IdleOnline(benchmark::State& state) {
    const RunDir dir{std::filesystem::temp_directory_path() /
                     ("orva-ta-bench-" + std::to_string(::getpid()))};
    std::filesystem::remove_all(dir.path);
    pc::PcOptions options;
    options.run_dir = dir.path;
    options.fresh = true;
    pc::SimulatedPc pc(
        pc::load_machine(std::filesystem::path(ORVA_EXAMPLES_DIR) / "isdnorva-usb-ta.json"),
        options);
    pc.kernel().run_for(9'000 * kernel::kUnitsPerMillisecond);
    auto* capi = static_cast<isdnorva::CapiEntry*>(
        pc.io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
    auto* context = static_cast<isdnorva::ORVATA_Context*>(capi->cards[0]->family);
    pc.kernel().create_thread("bench", 8, [&] {
        const std::uint8_t open[16] = {16, 0, 0, 0, 0xFF, 0x80, 0, 0, 1, 0, 0, 0, 0x25, 0, 0, 0x80};
        isdnorva::ORVATA_PutMsg(context, open);
    });
    pc.kernel().run_for(100 * kernel::kUnitsPerMillisecond);
    if (context->state != isdnorva::PC_ONLINE) {
        state.SkipWithError("the adapter did not come online");
        return;
    }
    double wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pc.kernel().run_for(kIdleSeconds * 1000 * kernel::kUnitsPerMillisecond);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["virtual_s_per_wall_s"] =
        static_cast<double>(kIdleSeconds) * static_cast<double>(state.iterations()) / wall;
    pc.shutdown();
}

} // namespace

BENCHMARK(IdleOnline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
