// Framing and deframing rates of the V.110 rate adaptation, in user
// octets per host second, per user rate. A channel at 38400 bit/s carries
// 4800 octets a second; the goal is at least a thousand times that, so
// that the rate adaptation never limits a simulated call.
#include "v110.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace isdnorva;

constexpr u8 kChannel = 1;
constexpr u32 kBlock = 64;
constexpr u16 kChunk = 2048;

u8 g_source[kChunk];
u8 g_sink[POOLB_DATA_ROOM];
std::uint64_t g_taken = 0;

void get_down(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {kChunk, g_source};
}
void release_down(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {0, nullptr};
}
void get_up(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {0, g_sink};
}
void put_up(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    g_taken += buffer->count;
    *buffer = {0, nullptr};
}
void no_event(ORVA100_Context*, v110_block*, u8*) {}

std::unique_ptr<ORVA100_Context> open_channel(u16 rate) {
    auto context = std::make_unique<ORVA100_Context>();
    std::memset(static_cast<void*>(context.get()), 0, sizeof *context);
    context->chan_block[kChannel].fifo_size = kBlock;
    v110Init(context.get(), kChannel);
    v110_block* b = &context->chan_block[kChannel].v110;
    static const v110_routines kBench = {release_down, get_down, get_up,
                                         put_up,       no_event, no_event};
    v110SetRoutines(b, &kBench);
    const v110_config config{rate, 8, 0, 0};
    v110Open(b, &config, 256);
    // Sending as the peer allows, and in step.
    b->sync_state = 1;
    b->tx_enabled = 1;
    for (u32 i = 0; i < kChunk; ++i) {
        g_source[i] = static_cast<u8>(i * 7 + 1);
    }
    return context;
}

// The line octets of `n` characters at the rate, framed by the channel.
std::vector<u8> line_of(u16 rate, u32 blocks) {
    auto context = open_channel(rate);
    std::vector<u8> line(blocks * kBlock);
    v110_block* b = &context->chan_block[kChannel].v110;
    b->sync_state = 0; // hunting frames first, so that the receiver aligns
    C541_v110TransmitEntry(context.get(), b, line.data(), kBlock * 4);
    b->sync_state = 1;
    C541_v110TransmitEntry(context.get(), b, line.data() + kBlock * 4, (blocks - 4) * kBlock);
    return line;
}

void Framing(benchmark::State& state) {
    const auto rate = static_cast<u16>(state.range(0));
    auto context = open_channel(rate);
    v110_block* b = &context->chan_block[kChannel].v110;
    u8 out[kBlock];
    std::uint64_t octets = 0;
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) {
            const u32 before = b->downstream.count;
            C541_v110TransmitEntry(context.get(), b, out, kBlock);
            octets += before >= b->downstream.count ? before - b->downstream.count
                                                    : before + kChunk - b->downstream.count;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(octets));
    state.counters["user_octets_per_second"] =
        benchmark::Counter(static_cast<double>(octets), benchmark::Counter::kIsRate);
}

void Deframing(benchmark::State& state) {
    const auto rate = static_cast<u16>(state.range(0));
    const std::vector<u8> line = line_of(rate, 512);
    std::uint64_t octets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto context = open_channel(rate);
        v110_block* b = &context->chan_block[kChannel].v110;
        b->sync_state = 0;
        b->upstream = {0, nullptr};
        g_taken = 0;
        state.ResumeTiming();
        C541_v110ReceiveEntry(context.get(), b, line.data(), static_cast<u32>(line.size()));
        octets += g_taken + b->upstream.count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(octets));
    state.counters["user_octets_per_second"] =
        benchmark::Counter(static_cast<double>(octets), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(Framing)->Arg(1200)->Arg(9600)->Arg(14400)->Arg(38400);
BENCHMARK(Deframing)->Arg(1200)->Arg(9600)->Arg(14400)->Arg(38400);
BENCHMARK_MAIN();
