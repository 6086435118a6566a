// The serial terminal adapter's response matcher under noise: COM2's cable
// to a device at 230400 baud that answers the driver's start dialogue with
// nothing but noise, 10 virtual seconds of it per iteration (230,400
// octets, seeded), either plain noise or noise behind the first words of
// the adapter's banner, a line that never ends and so holds a partial
// match while the buffer fills.
//
// Counter: "host_ns_per_octet", the processor time the machine takes for
// each octet the device sends. The matcher keeps what it has tried, so the
// figure does not grow with the 2,563 octets its buffer holds.
#include "orvata.h"

#include "serial_ta.h"

#include "once.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace isdnorva;

constexpr std::int64_t kSecondUnits = 10'000'000;
constexpr std::size_t kOctets = 230400; // 10 s at 230400 baud

std::vector<std::uint8_t> noise(bool banner) {
    std::vector<std::uint8_t> bytes;
    if (banner) {
        const std::string start = "ISDN TA S/T-Interface Version: 1.09b";
        bytes.assign(start.begin(), start.end());
    }
    std::mt19937 random(17);
    while (bytes.size() < kOctets) {
        const auto octet = static_cast<std::uint8_t>(random());
        if (!banner || (octet != '\r' && octet != '\n')) {
            bytes.push_back(octet);
        }
    }
    return bytes;
}

// One machine: the driver starts its dialogue on COM2 and the device sends
// `bytes`; returns once the driver has shut down and removed the adapter.
void run(const std::vector<std::uint8_t>& bytes) {
    isdnorva::test::SerialTaMachine m(230400);
    Card* card = m.card.get();
    m.kernel.create_thread("driver", 8, [&] {
        ORVATA_Context* c = isdnorva::test::StartSerialTa(card);
        if (c == nullptr) {
            return;
        }
        TA_Post(c, TA_EV_START);
        m.device.send(bytes);
        LARGE_INTEGER due;
        due.QuadPart = -(kSecondUnits * static_cast<std::int64_t>(kOctets) / 23040);
        KeDelayExecutionThread(KernelMode, FALSE, &due);
        c->ops.ShutDown(c);
        TA_FlushList(c, &c->rx.queue);
        c->ops.RemoveDevice(c);
        card->family = nullptr;
        DelAllUsers(card);
    });
    m.kernel.run_until_idle();
}

void BM_TextNoise(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = noise(state.range(0) != 0);
    std::clock_t host = 0;
    for (auto _ : state) {
        const std::clock_t start = std::clock();
        run(bytes);
        host += std::clock() - start;
    }
    state.counters["host_ns_per_octet"] =
        static_cast<double>(host) * 1e9 / CLOCKS_PER_SEC /
        (static_cast<double>(state.iterations()) * static_cast<double>(bytes.size()));
}
BENCHMARK(BM_TextNoise)
    ->ArgNames({"banner"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orva::bench::iterations(5));

} // namespace

BENCHMARK_MAIN();
