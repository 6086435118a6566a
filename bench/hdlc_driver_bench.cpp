// Encode and decode rates of the driver's software HDLC (the USB adapter's
// B channels), in bytes per host second: frame bytes taken by the encoder,
// and line bytes taken by the decoder, for random frames of a B channel's
// usual sizes. A B channel carries 8000 bytes a second; the goal is at
// least 50 MB/s each way.
//
// Short frames must decode nearly as cheaply as long ones. The decoder's
// instructions per payload octet, counted over the 64 frames of one
// iteration (64 x 16 payload octets here) by
//   valgrind --tool=callgrind --toggle-collect='*HDLC_Put_Rx_Bytes*'
//   hdlc_driver_bench --benchmark_filter='^Decode/16$' --benchmark_min_time=0
// (one command line), are about 81 at 16 octets, 45 at 64 and 33 at 2048;
// the goal is at most 100 at 16.
#include "hdlc.h"

#include "orva/kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace isdnorva;
using Bytes = std::vector<u8>;

constexpr int kFrames = 64;
// Received bytes per call, about what one isochronous request brings.
constexpr u16 kReceiveChunk = 256;

std::vector<Bytes> random_frames(std::size_t length) {
    std::mt19937_64 random(42);
    std::vector<Bytes> frames(kFrames, Bytes(length));
    for (Bytes& frame : frames) {
        for (u8& octet : frame) {
            octet = static_cast<u8>(random());
        }
    }
    return frames;
}

void Encode(benchmark::State& state) {
    orva::kernel::Kernel kernel;
    HDLC_Channel* channel = nullptr;
    HDLC_Open(&channel, nullptr);
    const auto frames = random_frames(static_cast<std::size_t>(state.range(0)));
    std::uint64_t out = 0;
    for (auto _ : state) {
        for (const Bytes& frame : frames) {
            u16 n = static_cast<u16>(frame.size());
            HDLC_Put_Tx_Bytes(channel, frame.data(), &n, HDLC_FRAME_START | HDLC_FRAME_END);
            u8* data = nullptr;
            u16 room = HDLC_TX_BUFFER_SIZE;
            HDLC_Get_Tx_Bytes(channel, &data, &room);
            benchmark::DoNotOptimize(data);
            out += room;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFrames * state.range(0));
    state.counters["line_bytes_per_frame"] =
        static_cast<double>(out) / static_cast<double>(state.iterations() * kFrames);
    HDLC_Close(channel);
}

void Decode(benchmark::State& state) {
    orva::kernel::Kernel kernel;
    HDLC_Channel* channel = nullptr;
    HDLC_Open(&channel, nullptr);
    Bytes line;
    for (const Bytes& frame : random_frames(static_cast<std::size_t>(state.range(0)))) {
        u16 n = static_cast<u16>(frame.size());
        HDLC_Put_Tx_Bytes(channel, frame.data(), &n, HDLC_FRAME_START | HDLC_FRAME_END);
        u8* data = nullptr;
        u16 room = HDLC_TX_BUFFER_SIZE;
        HDLC_Get_Tx_Bytes(channel, &data, &room);
        line.insert(line.end(), data, data + room);
    }
    Bytes frame(HDLC_RX_BUFFER_SIZE);
    std::uint64_t received = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < line.size(); at += kReceiveChunk) {
            u16 n = static_cast<u16>(std::min<std::size_t>(kReceiveChunk, line.size() - at));
            HDLC_Put_Rx_Bytes(channel, line.data() + at, &n);
            u16 room = HDLC_RX_BUFFER_SIZE;
            while (HDLC_Get_Rx_Frame(channel, frame.data(), &room) == HDLC_OK) {
                ++received;
                room = HDLC_RX_BUFFER_SIZE;
            }
        }
    }
    if (received != static_cast<std::uint64_t>(state.iterations()) * kFrames) {
        state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
    HDLC_Close(channel);
}

BENCHMARK(Encode)->Arg(64)->Arg(260)->Arg(2048);
BENCHMARK(Decode)->Arg(16)->Arg(64)->Arg(260)->Arg(2048);

} // namespace

BENCHMARK_MAIN();
