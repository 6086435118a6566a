// The log viewer's decoders at work. "DChannelAgainstTshark" decodes the
// same pcap of D-channel frames (a call's frames over and over, at least
// 100,000) with the D-channel decoder and with `tshark -V`, and reports
// both rates per frame and their ratio; tshark runs on two sizes of the
// capture, so that its start-up drops out of its rate. "Ring" decodes a
// whole status-file ring of 0x40000 bytes of mixed records, as the viewer
// does when it loads the file; its time per ring is the figure to watch
// (goal: under 100 ms). Run it on a quiet core (taskset -c 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "lapd_pcap.h"
#include "logview.h"
#include "once.h"

namespace {

using namespace orva::logview;
using orva::logview::testing::LapdFrame;
using Bytes = std::vector<std::uint8_t>;

// One call: TEI assignment, link set-up, SETUP to RELEASE COMPLETE with
// their elements, and the acknowledgements.
const LapdFrame CALL[] = {
    {{0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF}, 0},
    {{0xFE, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x02, 0x81}, 1},
    {{0x00, 0x81, 0x7F}, 0},
    {{0x00, 0x81, 0x73}, 1},
    {{0x00, 0x81, 0x00, 0x00, 0x08, 0x01, 0x01, 0x05, 0xA1, 0x04, 0x03, 0x80,
      0x90, 0xA3, 0x18, 0x01, 0x83, 0x6C, 0x06, 0x01, 0x80, '4',  '8',  '0',
      '0',  0x70, 0x05, 0xC1, '4',  '9',  '0',  '0',  0x7D, 0x02, 0x91, 0x81},
     0},
    {{0x02, 0x81, 0x01, 0x02}, 1},
    {{0x02, 0x81, 0x00, 0x02, 0x08, 0x01, 0x81, 0x02, 0x18, 0x01, 0x89}, 1},
    {{0x00, 0x81, 0x01, 0x02}, 0},
    {{0x02, 0x81, 0x02, 0x02, 0x08, 0x01, 0x81, 0x01, 0x1E, 0x02, 0x81, 0x88, 0x34, 0x01, 0x01}, 1},
    {{0x02, 0x81, 0x04, 0x02, 0x08, 0x01, 0x81, 0x07, 0x29, 0x05,
      99,   12,   17,   4,    5,    0x4C, 0x03, 0x21, 0x83, '9'},
     1},
    {{0x00, 0x81, 0x02, 0x08, 0x08, 0x01, 0x01, 0x0F}, 0},
    {{0x00, 0x81, 0x04, 0x08, 0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x80, 0x90}, 0},
    {{0x02, 0x81, 0x06, 0x06, 0x08, 0x01, 0x81, 0x4D, 0x08, 0x02, 0x81, 0x90, 0x28, 0x05, 'B', 'y',
      'e', '!', '!'},
     1},
    {{0x00, 0x81, 0x06, 0x0A, 0x08, 0x01, 0x01, 0x5A}, 0},
    {{0x02, 0x81, 0x01, 0x08}, 1},
};
constexpr std::size_t CALL_FRAMES = sizeof CALL / sizeof CALL[0];

std::vector<LapdFrame> Frames(std::size_t n) {
    std::vector<LapdFrame> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(CALL[i % CALL_FRAMES]);
    }
    return out;
}

MonitorContext monitor{};

void Setup() {
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        monitor.slotLines[i] = static_cast<std::uint8_t>(i + 1);
        monitor.slotColours[i] = 0xFFFFFF;
    }
    SetDecoderMonitor(&monitor);
    InitDecoderColours();
}

// Decodes every frame once; returns the lines made, so that nothing is
// left for the optimiser to drop.
std::size_t DecodeAll(const std::vector<LapdFrame>& frames, std::uint8_t* buffer) {
    std::size_t lines = 0;
    for (const LapdFrame& f : frames) {
        std::uint16_t count = 0;
        DecodeDChannelFrame(0, f.bytes.data(), f.direction,
                            static_cast<std::uint16_t>(f.bytes.size()), 0x01D9ABCD12345678ull,
                            buffer, &count, 0x008000, 0x00FF00);
        lines += count;
    }
    return lines;
}

double Seconds(auto&& work) {
    const auto begin = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// tshark -V over the first `n` frames: the seconds of the whole run.
double TsharkSeconds(const std::filesystem::path& pcap) {
    const std::string command = "tshark -V -r '" + pcap.string() + "' >/dev/null 2>&1";
    double seconds = 0;
    int status = 0;
    seconds = Seconds([&] { status = std::system(command.c_str()); });
    return status == 0 ? seconds : -1;
}

void DChannelAgainstTshark(benchmark::State& state) {
    Setup();
    const std::size_t SMALL = orva::bench::once() ? 1000 : 10000;
    const std::size_t LARGE = orva::bench::once() ? 11000 : 110000;
    const auto frames = Frames(LARGE);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orva-logview-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto small = dir / "small.pcap";
    const auto large = dir / "large.pcap";
    if (!orva::logview::testing::WriteLapdPcap(small, frames, SMALL) ||
        !orva::logview::testing::WriteLapdPcap(large, frames, LARGE) ||
        std::system("command -v tshark >/dev/null 2>&1") != 0) {
        state.SkipWithError("tshark or the capture files are missing");
        return;
    }
    auto buffer = std::make_unique<std::uint8_t[]>(LINE_BUFFER_SIZE);
    // The fastest of the runs of each: what the machine's other work took
    // from a run is not the decoder's.
    double ours = 1e9;
    double tsharkSmall = 1e9;
    double tsharkLarge = 1e9;
    std::size_t lines = 0;
    for (auto _ : state) {
        const double run = Seconds([&] { lines = DecodeAll(frames, buffer.get()); });
        ours = std::min(ours, run);
        tsharkSmall = std::min(tsharkSmall, TsharkSeconds(small));
        tsharkLarge = std::min(tsharkLarge, TsharkSeconds(large));
        state.SetIterationTime(run);
        benchmark::DoNotOptimize(lines);
    }
    std::filesystem::remove_all(dir);
    const double oursRate = LARGE / ours;
    const double tsharkRate = (LARGE - SMALL) / (tsharkLarge - tsharkSmall);
    state.counters["frames"] = LARGE;
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["ours_frames_per_s"] = oursRate;
    state.counters["tshark_frames_per_s"] = tsharkRate;
    state.counters["tshark_startup_s"] = tsharkSmall - SMALL / tsharkRate;
    state.counters["ratio"] = oursRate / tsharkRate;
}
BENCHMARK(DChannelAgainstTshark)
    ->Iterations(orva::bench::iterations(5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A full ring: records back to back, as many as 0x40000 bytes hold.
std::vector<std::uint8_t> Ring() {
    std::vector<Bytes> payloads;
    std::vector<StatusRecord> heads;
    auto add = [&](std::uint8_t type, std::uint8_t category, std::uint8_t direction, Bytes data) {
        StatusRecord h{};
        h.type = type;
        h.category = category;
        h.direction = direction;
        h.slot = 1;
        h.length = static_cast<std::uint16_t>(data.size());
        h.secondLength = h.length;
        h.timeStamp = {0x12345678, 0x01D9ABCD};
        heads.push_back(h);
        payloads.push_back(std::move(data));
    };
    for (const LapdFrame& f : CALL) {
        add(1, CATEGORY_D, f.direction, f.bytes);
    }
    Bytes b(248);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    add(1, CATEGORY_B1, 1, b);
    add(2, CATEGORY_CAPI, 0, {0x0E, 0, 1, 0, 0x02, 0x80, 7, 0, 1, 0, 0, 0, 2, 0});
    add(2, CATEGORY_CAPI | CATEGORY_WAN_HIGH, 0,
        {0x16, 0, 1, 0, 0x86, 0x82, 7, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0});
    const char text[] = "L3: state change\tU0 -> U1 for call reference 0x01 on B1";
    add(3, CATEGORY_CAPI, 0, Bytes(text, text + sizeof text));
    add(5, CATEGORY_WAN_LOW, 0,
        {1, 0, 0, 0, 0x07, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFA, 0, 0});
    std::vector<std::uint8_t> ring;
    for (std::size_t i = 0;; i = (i + 1) % heads.size()) {
        const std::size_t size = sizeof(StatusRecord) + payloads[i].size();
        if (ring.size() + size > STATUS_RING_SIZE) {
            break;
        }
        heads[i].sequence = static_cast<std::int32_t>(ring.size());
        const std::size_t at = ring.size();
        ring.resize(at + size);
        std::memcpy(ring.data() + at, &heads[i], sizeof(StatusRecord));
        std::memcpy(ring.data() + at + sizeof(StatusRecord), payloads[i].data(),
                    payloads[i].size());
    }
    return ring;
}

void DecodeRing(benchmark::State& state) {
    Setup();
    const auto ring = Ring();
    auto buffer = std::make_unique<std::uint8_t[]>(LINE_BUFFER_SIZE);
    std::size_t records = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        records = 0;
        lines = 0;
        for (std::size_t at = 0; at + sizeof(StatusRecord) <= ring.size();) {
            const auto* record = reinterpret_cast<const StatusRecord*>(ring.data() + at);
            std::uint16_t count = 0;
            DecodeStatusRecord(record, buffer.get(), &count);
            lines += count;
            ++records;
            at += sizeof(StatusRecord) + record->length;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["ring_bytes"] = static_cast<double>(ring.size());
}
BENCHMARK(DecodeRing)->Name("Ring")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
