// Encode and decode rates of the HDLC bit framer, in payload bytes per
// second, for random frames of a B channel's usual sizes. A B channel
// carries 8000 octets a second; the framer must be far faster, so that
// chip models and B-channel peers never limit the simulation.
#include "orva/models/hdlc.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace orva::models::hdlc;

constexpr int kFrames = 64;

std::vector<Octets> random_frames(std::size_t length) {
    std::mt19937_64 random(42);
    std::vector<Octets> frames(kFrames, Octets(length));
    for (auto& frame : frames) {
        for (auto& octet : frame) {
            octet = static_cast<std::uint8_t>(random());
        }
    }
    return frames;
}

void Encode(benchmark::State& state) {
    const auto frames = random_frames(static_cast<std::size_t>(state.range(0)));
    Encoder encoder;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(state.range(0)) * 2 + 16);
    for (auto _ : state) {
        for (const Octets& frame : frames) {
            encoder.frame(frame);
            encoder.read(std::span(line).first(encoder.pending()));
        }
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrames * state.range(0));
}

void Decode(benchmark::State& state) {
    const auto frames = random_frames(static_cast<std::size_t>(state.range(0)));
    Encoder encoder;
    for (const Octets& frame : frames) {
        encoder.frame(frame);
    }
    const Octets line = encoder.take();
    std::size_t received = 0;
    Decoder decoder({}, [&received](std::span<const std::uint8_t> octets, FrameStatus) {
        received += octets.size();
    });
    for (auto _ : state) {
        decoder.push(line);
    }
    benchmark::DoNotOptimize(received);
    state.SetBytesProcessed(state.iterations() * kFrames * state.range(0));
}

BENCHMARK(Encode)->Arg(64)->Arg(260)->Arg(2048);
BENCHMARK(Decode)->Arg(64)->Arg(260)->Arg(2048);

} // namespace

BENCHMARK_MAIN();
